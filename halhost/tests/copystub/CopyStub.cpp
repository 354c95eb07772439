// A stand-in for a host copy in the stale-copy tests: it records the
// arguments it was started with and its working folder in "<its path>.args",
// one per line, and then, when "<its path>.hang" exists, never ends.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 1) return 1;
  const std::string self = argv[0];
  {
    std::ofstream out(self + ".args");
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    out << std::filesystem::current_path().string() << "\n";
  }
  if (std::filesystem::exists(self + ".hang"))
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
