// lldcore's two exports, as the host binds them by name.  Every outcome is a
// result document (see LLDResultDocument.h): in pstrResult for Control, in
// pstrMetaOut for a failed Read.  Both answer 1 on success, 0 on failure.
#pragma once

#include "platform/windows.h"

// Where the block a Read delivered ends (*pdwBoundary).
inline constexpr DWORD LLD_BOUNDARY_MORE_DATA = 1;  // more data of the page follows
inline constexpr DWORD LLD_BOUNDARY_SIDE_END = 2;   // one side of the sheet ended
inline constexpr DWORD LLD_BOUNDARY_PAGE_END = 3;   // the page ended
inline constexpr DWORD LLD_BOUNDARY_JOB_END = 6;    // the job ended

extern "C" {

// pvDevHandle: the 8-byte handle LLD_CC_OPEN gave, or null for the codes
// without LLD_CCF_DEVICE.  pstActualSizeOut: capacity of pOut on entry, bytes
// written on return.
typedef BOOL (*PFN_LLD_CONTROL)(PVOID pvDevHandle, DWORD dwControlCode, BSTR strIn,
                                BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                                SIZE_T* pstActualSizeOut, BSTR* pstrResult);
// pstActualSizeOut: capacity of pbyBufferOut (not 0) on entry, bytes
// delivered on return; pdwBoundary: where the block ends (1 more data of the
// page, 2 one side ended, 3 the page ended, 6 the job ended).
typedef BOOL (*PFN_LLD_READ)(PVOID pvDevHandle, PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut,
                             BSTR* pstrMetaOut, DWORD* pdwBoundary);

PX_EXPORT BOOL Control(PVOID pvDevHandle, DWORD dwControlCode, BSTR strIn, BSTR* pstrOut,
                       PVOID pIn, SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut,
                       BSTR* pstrResult);
PX_EXPORT BOOL Read(PVOID pvDevHandle, PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut,
                    BSTR* pstrMetaOut, DWORD* pdwBoundary);
}
