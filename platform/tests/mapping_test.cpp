/*
 * Exercises file mappings: shared memory with no file behind it, created or opened by name and
 * seen through views in one or more processes. A child process opens the named mapping and writes
 * a pattern that the parent then reads. Other tests cover reopening an existing name, the size and
 * access limits on views, copy-on-write views, the owner of a named object and the zero fill of a
 * fresh mapping.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mapping.h"
#include "platform/process.h"
#include "px_test.h"

namespace {

// 3 * 4096 + 100 = 12388 bytes, which is room for the 5000-byte pattern at kOffset; the pattern
// ends at 4103 + 5000 = 9103.
constexpr DWORD kSize = 3 * 4096 + 100;
constexpr DWORD kOffset = 4096 + 7;  // not on a page boundary

// Writes a pattern into the named mapping at kOffset through a view of the
// whole mapping.
PX_TEST_CHILD(write_mapping) {
  HANDLE map = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, L"Global\\PxTestMapping");
  if (!map) return 2;
  auto* base = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0));
  if (!base) return 3;
  // The byte at i is i * 7 + 1 cut to 8 bits. For i = 4999 that is 34994 mod 256 = 178.
  for (DWORD i = 0; i < 5000; ++i) base[kOffset + i] = static_cast<unsigned char>(i * 7 + 1);
  UnmapViewOfFile(base);
  CloseHandle(map);
  return 0;
}

TEST(Mapping, WrittenByOneProcessReadByAnotherAtAnUnalignedOffset) {
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, L"Global\\PxTestMapping");
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(px::test::WaitChild(px::test::StartChild("write_mapping")), 0);

  // The view starts at kOffset itself, so view[i] lines up with the child's base[kOffset + i].
  auto* view = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_READ, 0, kOffset, 5000));
  ASSERT_NE(view, nullptr);
  for (DWORD i = 0; i < 5000; ++i) ASSERT_EQ(view[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  // The view keeps the mapping after its handle is closed.
  CloseHandle(map);
  EXPECT_EQ(view[4999], static_cast<unsigned char>(4999 * 7 + 1));
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
}

TEST(Mapping, ExistingNameAnswersTheExistingMappingWithItsSize) {
  HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, L"PxTestSized");
  // The name is already taken, so this call gets the existing 100-byte mapping, ignores the 5000
  // bytes asked for and reports ERROR_ALREADY_EXISTS.
  HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 5000, L"PxTestSized");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(px::MappingSize(b), 100u);
  auto* va = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* vb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  std::strcpy(va, "shared");
  EXPECT_STREQ(vb, "shared");
  UnmapViewOfFile(va);
  UnmapViewOfFile(vb);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Mapping, RefusesViewsBeyondItsSizeOrRights) {
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, L"PxTestLimits");
  HANDLE ro = OpenFileMappingW(FILE_MAP_READ, FALSE, L"PxTestLimits");
  ASSERT_NE(ro, nullptr);
  // Each row maps a view and expects either the view or the listed error. Offset 8191 with 1 byte
  // is the last byte. Offset 8192 leaves nothing to map, and 4096 + 4097 = 8193 runs one byte past
  // the end. The read-only handle refuses a write view but allows a copy view.
  struct Case {
    HANDLE handle;
    DWORD access;
    DWORD offset;
    SIZE_T bytes;
    DWORD error;  // 0: the view maps
  } cases[] = {
      {map, FILE_MAP_ALL_ACCESS, 8191, 1, 0},
      {map, FILE_MAP_READ, 8192, 0, ERROR_ACCESS_DENIED},
      {map, FILE_MAP_READ, 4096, 4097, ERROR_ACCESS_DENIED},
      {ro, FILE_MAP_READ, 0, 0, 0},
      {ro, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {ro, FILE_MAP_COPY, 0, 0, 0},  // a private copy needs only read
      {nullptr, FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    void* v = MapViewOfFile(c.handle, c.access, 0, c.offset, c.bytes);
    if (c.error == 0) {
      EXPECT_NE(v, nullptr) << c.offset;
      UnmapViewOfFile(v);
    } else {
      EXPECT_EQ(v, nullptr) << c.offset;
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // A copy-on-write view does not write through.
  auto* copy = static_cast<char*>(MapViewOfFile(ro, FILE_MAP_COPY, 0, 0, 0));
  auto* shared = static_cast<char*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
  copy[0] = 'x';
  // The write through the copy view stays private, so the shared view still reads the zero fill.
  EXPECT_EQ(shared[0], 0);
  UnmapViewOfFile(copy);
  UnmapViewOfFile(shared);

  // A mapping with no file behind it needs a nonzero size, so 0 is refused.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"PxTestNoSuchMapping"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  CloseHandle(ro);
  CloseHandle(map);
}

TEST(Mapping, ANamedObjectTellsItsOwningUserWhileItExists) {
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Global\\PxOwned");
  ASSERT_NE(map, nullptr);
  DWORD owner = 0xFFFFFFFF;
  ASSERT_TRUE(px::GetNamedObjectOwner(L"Global\\PxOwned", &owner));
  EXPECT_EQ(owner, px::CurrentUserId());
  CloseHandle(map);
  // Once its only handle is closed the name no longer exists, so the owner query fails as not
  // found.
  EXPECT_FALSE(px::GetNamedObjectOwner(L"Global\\PxOwned", &owner));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(px::GetNamedObjectOwner(nullptr, &owner));
}

TEST(Mapping, UnnamedMappingIsZeroFilledAndSharedBetweenViews) {
  HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10000, nullptr);
  ASSERT_NE(map, nullptr);
  auto* whole = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* tail = static_cast<unsigned char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 9999, 1));
  EXPECT_EQ(tail[0], 0);
  // The one-byte view at offset 9999, the last of 10000, sees this write made through the whole
  // view.
  whole[9999] = 0xAB;
  EXPECT_EQ(tail[0], 0xAB);
  UnmapViewOfFile(whole);
  UnmapViewOfFile(tail);
  CloseHandle(map);
}

}  // namespace
