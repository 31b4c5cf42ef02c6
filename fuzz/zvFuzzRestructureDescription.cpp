// A restructure description as a client sends it with a restructure request. The first byte chooses the family
// read (field, record or table mapping); the rest is the stream. What reads is written again, read back and must
// write the same bytes; record and table mappings are duplicated as well.
#include <cstdlib>
#include <string>

#include "zvFuzzTarget.h"
#include "zvllStreams.h"
#include "zvsdRestructureDescriptors.h"

namespace {

template <class T> std::string zvFuzzRdWrite(T& aObject) {
  TzvMemoryStream out;
  {
    TzvWriter writer(out);
    aObject.WriteToWriter(writer, 47500);
  }
  return std::string(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
}

template <class T> TzvDescriptorPtr<T> zvFuzzRdRead(const uint8_t* aData, size_t aSize) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aData), static_cast<int32_t>(aSize));
  TzvReader reader(stream);
  return TzvDescriptorPtr<T>(T::CreateFromReader(reader));
}

template <class T> void zvFuzzRdRoundTrip(const uint8_t* aData, size_t aSize) {
  auto read = zvFuzzRdRead<T>(aData, aSize);
  const std::string written = zvFuzzRdWrite(*read);
  auto again = zvFuzzRdRead<T>(reinterpret_cast<const uint8_t*>(written.data()), written.size());
  if (zvFuzzRdWrite(*again) != written) std::abort();
  if constexpr (!std::is_same_v<T, TzvFieldMapperDescriptor>) {
    TzvDescriptorPtr<T> copy(read->Duplicate());
    if (zvFuzzRdWrite(*copy) != written) std::abort();
  }
}

} // namespace

ZV_FUZZ_TARGET(RestructureDescription) {
  TzvFuzzInput input(aData, aSize);
  const uint8_t family = input.Byte() % 3;
  if (family == 0) zvFuzzRdRoundTrip<TzvFieldMapperDescriptor>(input.Data(), input.Size());
  if (family == 1) zvFuzzRdRoundTrip<TzvBaseRecordMapperDescriptor>(input.Data(), input.Size());
  if (family == 2) zvFuzzRdRoundTrip<TzvBaseTableMapperDescriptor>(input.Data(), input.Size());
}
