// Lets a test wait until another thread sleeps in the kernel.
#pragma once

#include <atomic>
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

// Waits until the thread has published its kernel id and then until it blocks.
inline void zvTestWaitUntilBlocked(const std::atomic<uint32_t>& aTid) {
  while (aTid.load() == 0)
    std::this_thread::yield();
  while (!zvTestThreadIsBlocked(aTid.load()))
    std::this_thread::yield();
}
