// ZYNFWUpd <device path>: the maker's firmware updater, as the set-up puts
// it into the common files folder.  The host has no working flash path, so
// the updater drives lldcore itself, in session 0 as the host does, so that
// its scanner lock meets the host's and the button thread's: open, lock,
// write the image it carries, unlock, close.  One line per step on the
// standard output.
//
// Exit codes: 0 written or already current, 1 failed, 2 scanner busy,
// 3 scanner not found.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/textconv.h"

namespace {

constexpr int kExitWritten = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBusy = 2;
constexpr int kExitNotFound = 3;
constexpr DWORD kLockTimeoutMs = 10000;
constexpr size_t kImageSize = 4096;

// The image: one master part (this model has no slave part) that names
// itself, carries the revision it brings and ends in filler the checksum
// record covers.
std::vector<BYTE> FirmwareImage() {
  std::vector<BYTE> image(kImageSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 29 + 7);
  std::memcpy(image.data(), "PX480n", 6);
  image[6] = image[7] = 0;
  std::memcpy(image.data() + 8, "master firmware", 15);
  image[23] = 0;
  std::memcpy(image.data() + 24, "rev:", 4);
  std::memset(image.data() + 28, 0, 4);
  const char* revision = PX_FIRMWARE_REVISION;
  std::memcpy(image.data() + 28, revision, std::min<size_t>(std::strlen(revision), 4));
  return image;
}

struct Call {
  bool ok = false;
  DWORD error = 0;  // the result document's error code
  std::wstring out;
};

Call Run(PVOID handle, DWORD code, const wchar_t* in, bool wantOut, PVOID buffer = nullptr, SIZE_T size = 0,
         PVOID bufOut = nullptr, SIZE_T* sizeOut = nullptr) {
  Call call;
  BSTR text = in ? SysAllocString(in) : nullptr;
  BSTR out = nullptr;
  BSTR result = nullptr;
  call.ok = Control(handle, code, text, wantOut ? &out : nullptr, buffer, size, bufOut, sizeOut, &result) != FALSE;
  if (result) {
    const std::wstring doc(result, SysStringLen(result));
    const size_t at = doc.find(L"<ErrorCode>");
    if (at != std::wstring::npos) call.error = static_cast<DWORD>(std::wcstoul(doc.c_str() + at + 11, nullptr, 10));
  }
  if (out) call.out.assign(out, SysStringLen(out));
  SysFreeString(text);
  SysFreeString(out);
  SysFreeString(result);
  return call;
}

void Step(const char* what, const Call& call) {
  std::printf("%s: %s", what, call.ok ? "done" : "failed");
  if (!call.ok) std::printf(" (error %lu)", static_cast<unsigned long>(call.error));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0') {
    std::printf("usage: ZYNFWUpd <device path>\n");
    return kExitNotFound;
  }
  px::SetCurrentSessionId(0);
  const std::wstring path = px::Utf8ToWide(argv[1]);
  std::printf("scanner: %s\n", argv[1]);

  uint64_t handle = 0;
  SIZE_T handleSize = sizeof(handle);
  const Call open = Run(nullptr, LLD_CC_OPEN, path.c_str(), false, nullptr, 0, &handle, &handleSize);
  Step("open", open);
  // The scanner held by another process answers the open itself.
  if (!open.ok || handle == 0) return open.error == LLDERR_DEVICE_IN_USE ? kExitBusy : kExitNotFound;
  PVOID device = reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle));

  int exitCode = kExitWritten;
  DWORD timeout = kLockTimeoutMs;
  const Call lock = Run(device, LLD_CC_LOCK, nullptr, false, &timeout, sizeof(timeout));
  Step("lock", lock);
  if (!lock.ok) {
    exitCode = lock.error == LLDERR_DEVICE_IN_USE || lock.error == LLDERR_TIMEOUT ? kExitBusy : kExitFailed;
  } else {
    const Call version = Run(device, LLD_CC_GET_FIRMWARE_VERSION, nullptr, true);
    const std::string running = px::WideToUtf8(version.out);
    std::printf("firmware: %s, image %s\n", version.ok ? running.c_str() : "unknown", PX_FIRMWARE_REVISION);
    if (version.ok && running == PX_FIRMWARE_REVISION) {
      std::printf("write: already current\n");
    } else {
      std::vector<BYTE> image = FirmwareImage();
      const std::wstring description =
          L"<Firmware><Master Size=\"" + std::to_wstring(image.size()) + L"\" Offset=\"0\"/></Firmware>";
      const Call write = Run(device, LLD_CC_WRITE_FIRMWARE, description.c_str(), false, image.data(), image.size());
      Step("write", write);
      if (!write.ok) exitCode = kExitFailed;
    }
    Step("unlock", Run(device, LLD_CC_UNLOCK, nullptr, false));
  }
  Step("close", Run(device, LLD_CC_CLOSE, nullptr, false));
  std::printf("exit %d\n", exitCode);
  return exitCode;
}
