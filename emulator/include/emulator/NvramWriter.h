// The emulated scanner's non-volatile memory lives in a file under the root.
// A scanner answers its commands whatever the host's disk is doing, so a
// command that changes the record (a page's counters, an NVRAM write) only
// hands the record over: one thread of the process writes each file behind
// the commands, the newest record of a file only, replaced whole as before.
// Reading a file back (a device made or powered up again) first waits for
// what was handed over for it, so a record is never read older than it was
// left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace px::emu {

// Hands `record` over to be written to `file` (mode 0660); it never waits
// for the disk.
void WriteNvramBehind(const std::filesystem::path& file, std::span<const uint8_t> record);

// Waits until every record handed over for `file` is in it (or its write
// failed: the record is then kept in memory only, as after a full disk).
void FlushNvram(const std::filesystem::path& file);

// Tests: runs on the writer's thread before each file is written, standing
// for a disk that is slow or stuck; an empty function takes it away.
void SetNvramWriteHookForTests(std::function<void()> hook);

}  // namespace px::emu
