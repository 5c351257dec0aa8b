// main() of end-to-end test binaries: outside the test namespace it runs itself again through
// scripts/netns-run, so every test case (one process per case under CTest) gets a fresh namespace
// and ports 443 and 8383 of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  const char* in = std::getenv("FCB_IN_NETNS");
  if (!listing && !(in && std::strcmp(in, "1") == 0)) {
    std::vector<char*> args;
    std::string runner = FCB_NETNS_RUN;
    std::string self = "/proc/self/exe";
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) self.assign(buf, static_cast<std::size_t>(n));
    args.push_back(runner.data());
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(runner.c_str(), args.data());
    std::perror("exec scripts/netns-run");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
