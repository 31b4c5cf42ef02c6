/*
 * Gathers written text in one string, socText, until a flush passes it to the callback and empties
 * it. Saving builds a separate copy with uniform line ends, so the buffer stays as it was for a
 * later flush.
 */
#include "zvllOutputCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zvllOSError.h"

ZV_DEFINE_CLASSINFO(TzvSimpleOutputCache, TzvComponentClassInfo,
                    (u"TzvSimpleOutputCache", &TzvComponent::zvClassInfo, nullptr, nullptr));

void TzvSimpleOutputCache::Write(const TzvVariant& aText) {
  if (zvVarIsEmpty(aText)) return;
  socText += aText.ToString();
}

void TzvSimpleOutputCache::WriteLn(const TzvVariant& aText) {
  Write(aText);
  socText += u"\r\n";
}

void TzvSimpleOutputCache::Flush() {
  if (socOnWrite) socOnWrite(this, socText);
  socText.clear();
}

void TzvSimpleOutputCache::SaveToFile(const TzvString& FileName) {
  TzvString lines;
  lines.reserve(socText.size() + 2);
  size_t pos = 0;
  while (pos < socText.size()) {
    const size_t end = socText.find_first_of(u"\r\n", pos);
    if (end == TzvString::npos) {
      lines.append(socText, pos, TzvString::npos);
      lines += u"\r\n";
      break;
    }
    lines.append(socText, pos, end - pos);
    lines += u"\r\n";
    // CR LF counts as one line end: in "a\r\nb\rc" the CR at index 1 moves pos on by 2 to 3, the
    // CR at index 4 by 1 to 5.
    pos = end + (socText[end] == u'\r' && end + 1 < socText.size() && socText[end + 1] == u'\n' ? 2 : 1);
  }
  const std::string data = "\xEF\xBB\xBF" + zvStringToUtf8(lines);
  const int fd = ::open(zvStringToUtf8(FileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) zvRaiseLastOSError(u"Writing " + FileName, zvrcOSError);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the code of the failed write is put back before it is raised.
      const int e = errno;
      ::close(fd);
      errno = e;
      zvRaiseLastOSError(u"Writing " + FileName, zvrcOSError);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}
