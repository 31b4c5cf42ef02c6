// String lists: text and comma text, a list value of the typed stream, and a wide string list loaded from a stream
// in any encoding.
#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllWideStringList.h"

ZV_FUZZ_TARGET(StringList) {
  TzvFuzzInput in(aData, aSize);
  const uint8_t mode = in.Byte() % 4;
  TzvStringList list;
  switch (mode) {
  case 0:
    list.SetText(in.Utf16Rest());
    (void)list.Text();
    break;
  case 1:
    list.SetCommaText(in.Utf16Rest());
    (void)list.CommaText();
    break;
  case 2: {
    TzvStaticMemoryStream stream(const_cast<uint8_t*>(in.Data()), static_cast<int32_t>(in.Size()));
    TzvReader reader(stream);
    reader.ReadStrings(list);
    break;
  }
  default: {
    TzvStaticMemoryStream stream(const_cast<uint8_t*>(in.Data()), static_cast<int32_t>(in.Size()));
    TzvWideStringList wide;
    wide.LoadFromStream(stream);
    (void)wide.Count();
    break;
  }
  }
}
