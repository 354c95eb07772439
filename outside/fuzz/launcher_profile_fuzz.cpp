// The launcher's profile reader on any text: it answers or names a line,
// never crashes, and what it reads it writes back readably.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "LauncherProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  pxlaunch::Profile profile;
  std::string error;
  if (!pxlaunch::ParseProfile(text, &profile, &error)) return 0;
  pxlaunch::Profile back;
  // Option texts with line breaks cannot come from a file line, so what was
  // read always writes back as it was read.
  if (!pxlaunch::ParseProfile(pxlaunch::FormatProfile(profile), &back, &error)) std::abort();
  for (size_t i = 0; i < profile.functions.size(); ++i)
    if (back.functions[i].resolution != profile.functions[i].resolution ||
        back.functions[i].width != profile.functions[i].width ||
        back.functions[i].options != profile.functions[i].options)
      std::abort();
  return 0;
}
