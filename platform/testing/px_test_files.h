// Programs and modules the build put beside the test program (every target
// lands in the build's bin folder), and files of the source tree.  Test
// programs name them through compile definitions that px_test_files makes of
// these calls (it also includes this header in each of the program's
// sources): the definitions carry file names and paths relative to the tree,
// never the build's own folders, so that the same source compiles alike in
// every checkout and the compiler cache serves a fresh clone.  The answers
// live as long as the process.
#pragma once

namespace px::test {

const char* BuiltFile(const char* name);
const char* SourceFile(const char* relative);

}  // namespace px::test
