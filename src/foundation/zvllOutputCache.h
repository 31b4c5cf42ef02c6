// Buffered text output: collects the text a script or a remote command prints and hands it on all at once, to
// an event when flushed or to a file.
#pragma once

#include <functional>

#include "zvllComponent.h"

class TzvSimpleOutputCache;

using TzvSimpleOutputCacheEvent = std::function<void(TzvSimpleOutputCache* aSender, const TzvString& aText)>;

class TzvSimpleOutputCache : public TzvComponent {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)
  explicit TzvSimpleOutputCache(TzvComponent* aOwner = nullptr) : TzvComponent(aOwner) {}

  // Appends the value as text (Empty and Null add nothing).
  void Write(const TzvVariant& aText);
  // Write, then CR LF.
  void WriteLn(const TzvVariant& aText);
  // Hands the collected text to OnFlush when assigned, then empties it (also without an event).
  void Flush();
  void Clear() { socText.clear(); }
  // Writes the text as UTF-8 with a byte-order mark, each line (ended by CR LF, CR or LF) followed by CR LF; the
  // text is kept. Failures raise the operating-system error.
  void SaveToFile(const TzvString& FileName);

  const TzvString& Text() const { return socText; }
  TzvSimpleOutputCacheEvent& OnFlush() { return socOnWrite; }

private:
  TzvSimpleOutputCacheEvent socOnWrite;
  TzvString socText;
};
