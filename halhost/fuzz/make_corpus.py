#!/usr/bin/env python3
"""Writes the seed frames of halhost_stub_fuzz into corpus/: IZYNHAL calls
as a client's proxy sends them (connect, lock, the codes with XML, arrays
and every VARIANT kind), one session per file."""
import os
import struct

LOCK, UNLOCK, CONTROL, READ = 0, 1, 2, 3
VT_EMPTY, VT_I4, VT_UI4, VT_I8, VT_BOOL, VT_BSTR, VT_ARRAY_UI1 = 0, 3, 19, 20, 11, 8, 0x2011


def i32(v):
    return b"\x01" + struct.pack("<i", v)


def body(text):
    if text is None:
        return b"\x00"
    data = text.encode("utf-16-le")
    return b"\x01" + struct.pack("<I", len(data)) + data


def bstr(text):
    return b"\x03" + body(text)


def bstr_ptr(text=None):
    return b"\x06" + body(text)


def i32_ptr(v=0):
    return b"\x05" + struct.pack("<i", v)


def variant(vt=VT_EMPTY, data=0, array=None, lower=0):
    if array is not None:
        return (b"\x07" + struct.pack("<HBHHI", VT_ARRAY_UI1, 1, 1, 0x10, 1) +
                struct.pack("<Ii", len(array), lower) + bytes(array))
    return b"\x07" + struct.pack("<Hq", vt, data)


def frame(method, args, call_id):
    return struct.pack("<IIII", len(args), method, call_id, 0) + args


def control(code, text=None, vin=None, vout=None, out=None):
    return i32(code) + bstr(text) + bstr_ptr(out) + (vin or variant()) + (vout or variant())


def session(calls):
    return b"".join(frame(m, a, i + 1) for i, (m, a) in enumerate(calls))


seeds = {
    "connect_lock_status": [
        (CONTROL, control(35, vin=variant(VT_UI4, 1234))),
        (CONTROL, control(14)),
        (LOCK, i32(1234) + i32_ptr() + i32(100)),
        (CONTROL, control(3, vout=variant(VT_I4))),
        (UNLOCK, i32_ptr()),
        (CONTROL, control(15)),
    ],
    "raster_blocks": [
        (CONTROL, control(16, "<Allocate><MemSize>4096</MemSize><BlockSize>1024</BlockSize></Allocate>")),
        (CONTROL, control(16, "<Allocate><MemSize>4096</MemSize><BlockSize>0</BlockSize></Allocate>")),
        (CONTROL, control(17)),
    ],
    "buffers": [
        (CONTROL, control(20, "<Parameters><MMFName>Global\\ZYNVBuffer.0.1.1.Meta</MMFName>"
                              "<ReqSize>64</ReqSize></Parameters>")),
        (CONTROL, control(21, "<Parameters><MMFName>Global\\ZYNVBuffer.0.1.1.Meta</MMFName></Parameters>")),
        (CONTROL, control(20, "<Parameters><MMFName>x</MMFName></Parameters>")),
    ],
    "pass_through": [
        (CONTROL, control(14)),
        (CONTROL, control(30, "0x00000001 0x00000000 0x00000010 ", vin=variant(array=[1, 2, 3]))),
        (CONTROL, control(30, "0x00000001 0x00000000 0x7FFFFFFF ", vin=variant(array=[1]))),
        (CONTROL, control(29, vin=variant(array=[9, 9], lower=1))),
    ],
    "variant_kinds": [
        (CONTROL, control(14)),
        (CONTROL, control(5, "PaperPresentADF", vout=variant(VT_UI4))),
        (CONTROL, control(18, "//Item[@ID=\"Lamp1\"]", vin=variant(VT_UI4, 1), out="old")),
        (CONTROL, control(24, vin=variant(VT_UI4), vout=variant(array=[0, 0, 0, 0]))),
        (CONTROL, control(28, vin=variant(VT_I8, 0x0102030405060708))),
        (CONTROL, control(32, vin=variant(VT_BOOL, -1))),
        (CONTROL, control(33, vin=variant(VT_UI4, 1))),
        (CONTROL, control(34)),
        (CONTROL, control(0x103, vout=variant(VT_I4))),
        (CONTROL, control(-2147483645)),
        (READ, bstr("raster") + bstr("meta") + i32(1)),
    ],
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, calls in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(session(calls))
