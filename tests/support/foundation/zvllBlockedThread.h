// Lets a test wait until another thread sleeps in the kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// True once the thread with the given kernel id sleeps in the kernel (it blocked on an event). The lock code makes
// no system call on its way to a wait, so this is how a test forces the order of two threads.
inline bool zvTestThreadIsBlocked(uint32_t aTid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(aTid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Waits until the thread has published its kernel id and then until it blocks. A thread that never blocks within a
// minute ends the test program with a message, instead of leaving the run hanging.
inline void zvTestWaitUntilBlocked(const std::atomic<uint32_t>& aTid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto wait = [&](auto aDone, const char* aWhat) {
    while (!aDone()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "zvTestWaitUntilBlocked: the thread %s within 60 s\n", aWhat);
        std::abort();
      }
      std::this_thread::yield();
    }
  };
  wait([&] { return aTid.load() != 0; }, "did not publish its id");
  wait([&] { return zvTestThreadIsBlocked(aTid.load()); }, "did not block");
}
