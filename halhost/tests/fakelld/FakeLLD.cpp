/*
 * A fake of the LLD entry points Control and Read whose answers tests script through the FakeLLD_
 * exports, with every Control call logged for later inspection. Scripts, queued texts, queued
 * reads, the log and the per-handle in-call counts all live in file-scope state under one mutex,
 * and FakeLLD_Reset clears all of it. Control logs the call, may refuse a handle that is already
 * inside a call, and picks the scripted or default answer under the lock. It then fills the
 * outputs outside the lock, so a waitForRelease answer blocks without holding the mutex. Read
 * takes the next queued read or a failing default.
 */
#include "FakeLLD.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "platform/oleauto.h"
#include "platform/sync.h"
#include "platform/wformat.h"

namespace {

std::mutex g_lock;
std::map<DWORD, FakeLLDScript> g_answers;
std::vector<FakeLLDCall> g_calls;
std::vector<FakeLLDRead> g_reads;
std::map<DWORD, std::vector<std::wstring>> g_texts;
// As lldcore: a second call on a handle while one is in it answers "in use".
bool g_busyHandles = false;
// How many Control calls are inside each non-null handle right now: raised on entry and lowered by
// LeaveHandle when the call returns.
std::map<uintptr_t, int> g_inCall;

// Allocates by length, so the BSTR holds exactly s.size() characters.
BSTR Text(const std::wstring& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

}  // namespace

extern "C" {

PX_EXPORT void FakeLLD_Reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_answers.clear();
  g_calls.clear();
  g_reads.clear();
  g_texts.clear();
  g_busyHandles = false;
  g_inCall.clear();
}

PX_EXPORT void FakeLLD_BusyHandles(BOOL busy) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_busyHandles = busy != FALSE;
}

PX_EXPORT void FakeLLD_PushText(DWORD code, const wchar_t* text) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_texts[code].push_back(text != nullptr ? text : L"");
}

PX_EXPORT void FakeLLD_ScriptRead(const FakeLLDRead* read) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_reads.push_back(*read);
}

PX_EXPORT void FakeLLD_Script(const FakeLLDScript* answer) {
  std::lock_guard<std::mutex> hold(g_lock);
  // A later script for the same code replaces the earlier one.
  g_answers[answer->code] = *answer;
}

PX_EXPORT SIZE_T FakeLLD_CallCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_calls.size();
}

PX_EXPORT BOOL FakeLLD_GetCall(SIZE_T index, FakeLLDCall* call) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (index >= g_calls.size()) return FALSE;
  *call = g_calls[index];
  return TRUE;
}

PX_EXPORT BOOL Control(PVOID pvDevHandle, DWORD dwControlCode, BSTR strIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn,
                       PVOID pOut, SIZE_T* pstActualSizeOut, BSTR* pstrResult) {
  // Lowers the count only when entered was set, so the busy refusal and calls with a null handle
  // leave the count untouched.
  struct LeaveHandle {
    PVOID handle;
    bool entered = false;
    ~LeaveHandle() {
      if (!entered) return;
      std::lock_guard<std::mutex> hold(g_lock);
      --g_inCall[reinterpret_cast<uintptr_t>(handle)];
    }
  } leave{pvDevHandle};
  // Default answer: success, ErrorCode 0, a result document and the default output text.
  FakeLLDScript answer{dwControlCode, TRUE, 0, FALSE, FALSE, 0, 0, FALSE};
  bool pushed = false;
  std::wstring pushedText;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    FakeLLDCall call{};
    call.device = reinterpret_cast<uintptr_t>(pvDevHandle);
    call.code = dwControlCode;
    if (strIn != nullptr) {
      call.hasTextIn = TRUE;
      // call{} zeroed textIn, and at most 255 characters are copied, so textIn[255] stays 0 and
      // the copy is always terminated.
      std::wcsncpy(call.textIn, strIn, 255);
    }
    call.asksTextOut = pstrOut != nullptr;
    // Only the first 16 bytes are kept, while sizeIn records the full size.
    if (pIn != nullptr) std::memcpy(call.in, pIn, stSizeIn < sizeof call.in ? stSizeIn : sizeof call.in);
    call.sizeIn = stSizeIn;
    call.hasOut = pOut != nullptr;
    call.capacityOut = pstActualSizeOut != nullptr ? *pstActualSizeOut : 0;
    g_calls.push_back(call);
    // The refused call is already in the log, because push_back ran above.
    if (g_busyHandles && pvDevHandle != nullptr && g_inCall[call.device] > 0) {
      if (pstrResult != nullptr)
        *pstrResult = Text(L"<Result><ErrorCode>32776</ErrorCode><Description>in use</Description></Result>");
      return FALSE;
    }
    if (pvDevHandle != nullptr) {
      ++g_inCall[call.device];
      leave.entered = true;
    }
    auto it = g_answers.find(dwControlCode);
    if (it != g_answers.end()) answer = it->second;
    else if (dwControlCode == LLD_CC_RESET_HARDWARE) answer.ret = 0x800A, answer.noResult = TRUE;
    auto text = g_texts.find(dwControlCode);
    if (text != g_texts.end() && !text->second.empty()) {
      pushed = true;
      pushedText = text->second.front();
      // Each queued text answers one call, in first-in, first-out order.
      text->second.erase(text->second.begin());
    }
  }
  // Without a result pointer the call fails before any output is written, though it is logged and
  // counted.
  if (pstrResult == nullptr) return FALSE;
  if (answer.waitForRelease) {
    // A named manual-reset event, so one SetEvent frees every call that is waiting until it is
    // reset.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, kFakeLLDReleaseEvent);
    WaitForSingleObject(release, INFINITE);
    CloseHandle(release);
  }
  if (answer.ret) {
    if (dwControlCode == LLD_CC_GET_BACKGROUND_DATA && pOut == nullptr && pstActualSizeOut != nullptr) {
      *pstActualSizeOut = answer.outBytes;  // the size it needs
    } else if (dwControlCode == LLD_CC_OPEN && pOut != nullptr && pstActualSizeOut != nullptr && *pstActualSizeOut >= 8) {
      const uint64_t handle = kFakeLLDHandle;
      std::memcpy(pOut, &handle, sizeof handle);
      *pstActualSizeOut = sizeof handle;
    } else if (pOut != nullptr && pstActualSizeOut != nullptr) {
      // A capacity of exactly 4 takes out4. Otherwise, with outBytes 10 and a capacity of 32, 10
      // bytes of 0xAB are written and the size becomes 10; with outBytes 0, all 32 bytes are
      // written.
      if (*pstActualSizeOut == 4) {
        std::memcpy(pOut, &answer.out4, 4);
      } else {
        const SIZE_T n = answer.outBytes != 0 && answer.outBytes < *pstActualSizeOut ? answer.outBytes
                                                                                      : *pstActualSizeOut;
        std::memset(pOut, 0xAB, n);
        *pstActualSizeOut = n;
      }
    }
  }
  if (pstrOut != nullptr && pushed) {
    *pstrOut = Text(pushedText);
  } else if (pstrOut != nullptr && !answer.noTextOut) {
    wchar_t text[64];
    swprintf_s(text, 64, L"<Out code=\"%08X\"/>", dwControlCode);
    *pstrOut = Text(text);
  }
  if (!answer.noResult) {
    *pstrResult = Text(L"<Result><ErrorCode>" + std::to_wstring(answer.errorCode) +
                       L"</ErrorCode><Description>fake</Description></Result>");
  }
  return answer.ret;
}

PX_EXPORT BOOL Read(PVOID, PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) {
  // Default read: it fails, writes nothing, reports boundary 6 and returns an error result.
  FakeLLDRead read{FALSE, 0, 0, 0, 6, L"<Result><ErrorCode>32775</ErrorCode><Description>fake</Description></Result>"};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_reads.empty()) {
      read = g_reads.front();
      g_reads.erase(g_reads.begin());
    }
  }
  const SIZE_T capacity = pstActualSizeOut != nullptr ? *pstActualSizeOut : 0;
  // The bytes written are clamped to the capacity, while a nonzero reported size may exceed it.
  const SIZE_T written = read.written < capacity ? read.written : capacity;
  if (pbyBufferOut != nullptr) std::memset(pbyBufferOut, read.fill, written);
  if (pstActualSizeOut != nullptr) *pstActualSizeOut = read.reported != 0 ? read.reported : written;
  if (pdwBoundary != nullptr) *pdwBoundary = read.boundary;
  // An empty meta leaves *pstrMetaOut untouched.
  if (pstrMetaOut != nullptr && read.meta[0] != 0) *pstrMetaOut = Text(read.meta);
  return read.ret;
}
}
