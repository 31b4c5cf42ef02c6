/*
 * Wraps each message of an outer connection into an enciphered packet, hands it to an inner
 * transport as ordinary data, and unwraps what comes back. On the way out a proxy sizes the
 * packet, writes its plain fields, enciphers it and sends it; on the way in the packet is copied,
 * deciphered, checked, and only then are its fields read. Proxies share their transport's pool of
 * keyed ciphers, borrowing one per packet. Pooled ciphers keep the key they were built with, so
 * the key changes only while the transport is inactive, and deactivation empties the pool.
 */
#include "zvtsBlowfishRC4SecuredTransport.h"

#include <cstring>
#include <vector>

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllSettings.h"

namespace {
TzvObject* zvbfstCreateTransport(TzvObject* aOwner) {
  // An owner that is not a TzvComponent becomes null through the dynamic_cast, and the transport
  // is then created without one.
  return new TzvBlowfishRC4SecuredTransport(dynamic_cast<TzvComponent*>(aOwner));
}

// Reads byte by byte, so neither the machine's byte order nor alignment matters: with 5 data bytes
// the text length sits at offset 33. The bytes 1C 00 00 00 give 28.
uint32_t zvbfstGet32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void zvbfstPut32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The 8-bit key as text, one code unit per byte (lossless both ways).
TzvString zvbfstKeyToText(const TzvAnsiString& aKey) {
  TzvString text;
  text.reserve(aKey.size());
  // The loop variable is unsigned so that a byte such as 0xE9 becomes the unit 0x00E9; a signed
  // char would be sign-extended to 0xFFE9 and zvbfstTextToKey would then reject it.
  for (unsigned char c : aKey)
    text.push_back(char16_t(c));
  return text;
}
// The reverse of zvbfstKeyToText; false when a unit is above 0xFF.
bool zvbfstTextToKey(const TzvString& aText, TzvAnsiString& aKey) {
  // Built in a local and swapped in at the end, so aKey is unchanged when the function returns
  // false.
  TzvAnsiString key;
  key.reserve(aText.size());
  for (char16_t c : aText) {
    if (c > 0xFF) return false;
    key.push_back(static_cast<char>(c));
  }
  aKey.swap(key);
  return true;
}

// The key a cipher is keyed with: an empty phrase counts as one blank.
TzvAnsiString zvbfstCipherKey(const TzvAnsiString& aKey) {
  // As a result, an end with an empty phrase and an end whose phrase is one blank understand each
  // other.
  return aKey.empty() ? TzvAnsiString(" ") : aKey;
}

// Returns a pooled cipher when the packet is done, also when it failed half-way.
struct TzvbfstCipherLease {
  TzvBlowfishRC4SecuredTransport::TzvOwnedBlowFishRC4* fCipher;
  explicit TzvbfstCipherLease(TzvBlowfishRC4SecuredTransport* aTransport) : fCipher(aTransport->bfstGetCipher()) {}
  ~TzvbfstCipherLease() { fCipher->Recycle(); }
  TzvbfstCipherLease(const TzvbfstCipherLease&) = delete;
  TzvbfstCipherLease& operator=(const TzvbfstCipherLease&) = delete;
};

// A packet buffer from the memory manager.
struct TzvbfstPacketBuffer {
  uint8_t* fData;
  explicit TzvbfstPacketBuffer(size_t aSize) : fData(static_cast<uint8_t*>(zvGetMem(aSize))) {}
  ~TzvbfstPacketBuffer() { zvFreeMem(fData); }
  TzvbfstPacketBuffer(const TzvbfstPacketBuffer&) = delete;
  TzvbfstPacketBuffer& operator=(const TzvbfstPacketBuffer&) = delete;
};

// The cookie of an enciphered request: the proxy, the caller's callback and cookie. May live on the stack: the inner
// transport calls back before its Request returns.
struct TzvbfstReplyCookie {
  TzvBlowfishRC4SecuredConnectionProxy* rcProxy;
  TzvReplyCallback rcCallback;
  void* rcCookie;
  // Tells bscpEncodeRequest whether the inner transport has reported an outcome, so that the
  // caller is not notified twice.
  bool rcCalled = false;
};

// Turns the inner reply into the caller's reply. An inner error passes through with its code but
// no data, a malformed or unverifiable packet becomes zvrcLostCommunication, and a good packet
// delivers the message id and result code found inside it.
void zvbfstReplyCallback(TzvMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen,
                         void* aReplyCookie) {
  auto* cookie = static_cast<TzvbfstReplyCookie*>(aReplyCookie);
  if (cookie == nullptr) return;
  // Set before anything else, also when the caller gave no callback, since the outcome has arrived
  // either way.
  cookie->rcCalled = true;
  if (cookie->rcCallback == nullptr) return;
  if (aErrorCode != 0) {
    cookie->rcCallback(0, aErrorCode, nullptr, 0, cookie->rcCookie);
    return;
  }
  const auto refuse = [&] { cookie->rcCallback(0, zvrcLostCommunication, nullptr, 0, cookie->rcCookie); };
  // A negative length fails the header comparison too, so the copy below works with a valid range.
  // As 28 is no multiple of 8, the shortest length that passes is 32.
  if (aReplyData == nullptr || aReplyDataLen < zvSecuredPacketHeaderSize || aReplyDataLen % 8 != 0) return refuse();
  // Deciphering works in place and the reply data is const, hence the copy. The data pointer
  // handed to the caller points into this vector and is valid only during the callback.
  std::vector<uint8_t> packet(static_cast<const uint8_t*>(aReplyData),
                              static_cast<const uint8_t*>(aReplyData) + aReplyDataLen);
  const bool withText = cookie->rcProxy->ExceptionMessageSupported();
  TzvSecuredPacketFields fields;
  // Fetching a cipher can raise, for instance when the transport has been stopped meanwhile; the
  // exception is turned into a refusal here rather than travelling up through the inner transport.
  try {
    TzvbfstCipherLease lease(cookie->rcProxy->BlowfishTransport());
    if (!zvSecuredPacketDecipher(*lease.fCipher, packet.data(), packet.size())) return refuse();
  } catch (const std::exception&) {
    return refuse();
  }
  if (!zvSecuredPacketReadFields(packet.data(), packet.size(), withText, fields)) return refuse();
  // The error text is stored before the callback runs, so the callback can already find it. A
  // reply without text clears the stored one, which would otherwise be taken for this reply's.
  if (withText) {
    if (!fields.spfText.empty())
      SetLastConvertedException(static_cast<TzvResult>(fields.spfWord), fields.spfText);
    else
      SetLastConvertedException(0, TzvString());
  }
  cookie->rcCallback(fields.spfMsgID, fields.spfWord, fields.spfData, fields.spfDataLen, cookie->rcCookie);
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBlowfishRC4SecuredTransport, TzvComponentClassInfo,
                    (u"TzvBlowfishRC4SecuredTransport", &TzvBaseSecuredTransport::zvClassInfo,
                     &zvbfstCreateTransport, nullptr));

// ---- the packet -----------------------------------------------------------------------------------------------------

int64_t zvSecuredPacketSize(int32_t aDataLen, bool aWithText, int32_t aTextLen) noexcept {
  if (aDataLen < 0 || aTextLen < 0) return -1;
  int64_t size = int64_t(zvSecuredPacketHeaderSize) + aDataLen;
  if (aWithText) size += 4 + 2 * int64_t(aTextLen);
  size = (size + 7) & ~int64_t(7);
  return size > int64_t(INT32_MAX) ? -1 : size;
}

// The lengths come from the sender, so each is checked in 64-bit arithmetic before it is used as
// an offset. spfData points into aPacket, which must outlive the fields. After a false return
// aFields may be partly filled and must not be used.
bool zvSecuredPacketReadFields(const uint8_t* aPacket, size_t aSize, bool aWithText, TzvSecuredPacketFields& aFields) {
  aFields = TzvSecuredPacketFields();
  if (aPacket == nullptr || aSize < size_t(zvSecuredPacketHeaderSize)) return false;
  const int64_t size = static_cast<int64_t>(aSize);
  const int32_t n = static_cast<int32_t>(zvbfstGet32(aPacket + 24));
  if (n < 0 || int64_t(zvSecuredPacketHeaderSize) + n > size) return false;
  aFields.spfMsgID = zvbfstGet32(aPacket + 16);
  aFields.spfWord = zvbfstGet32(aPacket + 20);
  aFields.spfDataLen = n;
  aFields.spfData = n > 0 ? aPacket + zvSecuredPacketHeaderSize : nullptr;
  if (!aWithText) return true;
  // The text length needs 4 bytes of its own. A 32-byte packet with N = 4 passes the check above,
  // as 28 + 4 = 32, but fails here with 36, so a reader that expects text refuses it.
  if (int64_t(32) + n > size) return false;
  const int32_t l = static_cast<int32_t>(zvbfstGet32(aPacket + 28 + n));
  if (l < 0 || int64_t(32) + n + 2 * int64_t(l) > size) return false;
  aFields.spfHasTextFields = true;
  const uint8_t* text = aPacket + 32 + n;
  aFields.spfText.resize(static_cast<size_t>(l));
  for (int32_t i = 0; i < l; ++i)
    aFields.spfText[size_t(i)] = char16_t(text[2 * i] | text[2 * i + 1] << 8);
  return true;
}

// The caller must have sized the packet with zvSecuredPacketSize for the same data and text, as no
// bounds are checked here. Positions 0 to 15 stay zero until zvSecuredPacketEncipher fills them.
void zvSecuredPacketWriteFields(uint8_t* aPacket, size_t aSize, TzvMsgID aMsgID, uint32_t aWord, const void* aData,
                                int32_t aDataLen, bool aWithText, const TzvString& aText) {
  // Clearing the whole packet first supplies the zero padding and keeps leftover heap contents
  // from being sent.
  std::memset(aPacket, 0, aSize);
  const int32_t n = aDataLen > 0 ? aDataLen : 0;
  zvbfstPut32(aPacket + 16, aMsgID);
  zvbfstPut32(aPacket + 20, aWord);
  zvbfstPut32(aPacket + 24, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(aPacket + zvSecuredPacketHeaderSize, aData, size_t(n));
  if (!aWithText) return;
  zvbfstPut32(aPacket + 28 + n, static_cast<uint32_t>(aText.size()));
  uint8_t* text = aPacket + 32 + n;
  for (size_t i = 0; i < aText.size(); ++i) {
    text[2 * i] = uint8_t(aText[i]);
    text[2 * i + 1] = uint8_t(aText[i] >> 8);
  }
}

void zvSecuredPacketEncipher(TzvBlowFishRC4& aCipher, uint8_t* aPacket, size_t aSize) {
  uint32_t ivl = 0, ivr = 0;
  // The vector is stored in clear because the receiver must pass the same two words to ResetIV
  // before it can decipher.
  aCipher.RandomIV(ivl, ivr);
  zvbfstPut32(aPacket, ivl);
  zvbfstPut32(aPacket + 4, ivr);
  aCipher.Encode(aPacket + 16, static_cast<uint32_t>(aSize - 16));
  // Final comes after Encode, since the check value belongs to the finished run. It goes to bytes
  // 8 to 15, outside the enciphered range.
  aCipher.Final(aPacket + 8);
}

// The packet is overwritten even when the check fails, so callers pass a copy and drop it on
// false. The size limit also keeps the narrowing to 32 bits below exact.
bool zvSecuredPacketDecipher(TzvBlowFishRC4& aCipher, uint8_t* aPacket, size_t aSize) {
  if (aPacket == nullptr || aSize < size_t(zvSecuredPacketHeaderSize) || aSize % 8 != 0 || aSize > size_t(INT32_MAX))
    return false;
  aCipher.ResetIV(zvbfstGet32(aPacket), zvbfstGet32(aPacket + 4));
  aCipher.Decode(aPacket + 16, static_cast<uint32_t>(aSize - 16));
  uint8_t check[8];
  aCipher.Final(check);
  // Differences are gathered over all 8 bytes without an early exit, so the running time does not
  // show where the first mismatch lies.
  uint8_t diff = 0;
  for (int i = 0; i < 8; ++i)
    diff |= uint8_t(check[i] ^ aPacket[8 + i]);
  return diff == 0;
}

// ---- TzvOwnedBlowFishRC4 --------------------------------------------------------------------------------------------

TzvBlowfishRC4SecuredTransport::TzvOwnedBlowFishRC4::TzvOwnedBlowFishRC4(TzvBlowfishRC4SecuredTransport* aOwner)
    : TzvBlowFishRC4(zvbfstCipherKey(aOwner->Key())), obfOwner(aOwner) {
  obfOwner->bfstCipherCount.fetch_add(1);
}

TzvBlowfishRC4SecuredTransport::TzvOwnedBlowFishRC4::~TzvOwnedBlowFishRC4() {
  obfOwner->bfstCipherCount.fetch_sub(1);
}

void TzvBlowfishRC4SecuredTransport::TzvOwnedBlowFishRC4::Recycle() {
  // The stack holds untyped pointers, so what is pushed must be a TzvOwnedBlowFishRC4 pointer: the
  // places that pop cast straight back to that type.
  obfOwner->bfstBlowfishCache->Push(this);
}

// ---- TzvBlowfishRC4SecuredTransport ---------------------------------------------------------------------------------

TzvBlowfishRC4SecuredTransport::TzvBlowfishRC4SecuredTransport(TzvComponent* aOwner)
    : TzvBaseSecuredTransport(aOwner), bfstBlowfishCache(new TzvThreadSafeStack()) {}

TzvBlowfishRC4SecuredTransport::~TzvBlowfishRC4SecuredTransport() {
  // The ciphers go first: the stack only holds their addresses, and their destructors still count
  // down bfstCipherCount in this object.
  while (void* p = bfstBlowfishCache->Pop())
    static_cast<TzvOwnedBlowFishRC4*>(p)->Free();
  bfstBlowfishCache->Free();
  std::fill(bfstKey.begin(), bfstKey.end(), '\0');
}

void TzvBlowfishRC4SecuredTransport::RegisterClasses() {
  TzvRegisterableComponent::RegisterClass<TzvBlowfishRC4SecuredTransport>();
}

void TzvBlowfishRC4SecuredTransport::UnregisterClasses() {
  TzvRegisterableComponent::UnregisterClass<TzvBlowfishRC4SecuredTransport>();
}

TzvBaseSecuredConnectionProxy* TzvBlowfishRC4SecuredTransport::bstConnectionProxyClass(TzvTransportMode aMode) {
  // BlowfishTransport casts the proxy's transport to this class without a check, which holds
  // because the proxy is created here with this object.
  return new TzvBlowfishRC4SecuredConnectionProxy(this, aMode);
}

// The pool has no upper limit: an empty pool yields a new cipher, so it grows to the highest
// number of packets handled at once and keeps that many until deactivation. The caller must hand
// the cipher back with Recycle, which TzvbfstCipherLease does.
TzvBlowfishRC4SecuredTransport::TzvOwnedBlowFishRC4* TzvBlowfishRC4SecuredTransport::bfstGetCipher() {
  EnsureStarted();
  if (void* p = bfstBlowfishCache->Pop()) return static_cast<TzvOwnedBlowFishRC4*>(p);
  return new TzvOwnedBlowFishRC4(this);
}

void TzvBlowfishRC4SecuredTransport::SetKey(const TzvAnsiString& aValue) {
  // An unchanged key is accepted even on an active transport, so reloading the same configuration
  // does no harm.
  if (aValue == bfstKey) return;
  EnsureInactive();
  // The old characters are overwritten before the assignment, which may release their memory.
  std::fill(bfstKey.begin(), bfstKey.end(), '\0');
  bfstKey = aValue;
}

void TzvBlowfishRC4SecuredTransport::scInitialize() {
  // Checked before the base class initialises, so a missing key is refused before the inherited
  // start-up begins. With AllowWeakKey set the start goes on and leaves a log entry, and
  // zvbfstCipherKey supplies the blank.
  if (bfstKey.empty()) {
    if (!AllowWeakKey())
      zvRefuseWeakSecret(*this, u"The secured transport has no key phrase: set \"Key\" (the same phrase on both "
                                u"ends), or set \"AllowWeakKey\" to run with a single blank as its key");
    btLogInfo(TzvTransportLogOption::zvtpLogErrors,
              TzvString(u"The secured transport has no key phrase: it runs with a single blank as its key"));
  }
  TzvBaseSecuredTransport::scInitialize();
}

void TzvBlowfishRC4SecuredTransport::scDeactivate() {
  // The base class stops the traffic first; idle ciphers are then freed because they still carry
  // the present key. After the next start, bfstGetCipher builds new ones from whatever key is set
  // by then.
  TzvBaseSecuredTransport::scDeactivate();
  while (void* p = bfstBlowfishCache->Pop())
    static_cast<TzvOwnedBlowFishRC4*>(p)->Free();
}

void TzvBlowfishRC4SecuredTransport::GetConfigSettings(TzvBaseSettings& aSettings) {
  TzvBaseSecuredTransport::GetConfigSettings(aSettings);
  // Declared as a password type and closed to queries so that the phrase is not handed out like an
  // ordinary setting.
  auto* key = aSettings.AddSetting(
      new TzvBaseSetting(u"Key", TzvVariant(TzvString()), TzvSettingType::zvstPasswordString, u"Key"));
  key->SetNotQueryable(true);
}

void TzvBlowfishRC4SecuredTransport::LoadConfig(TzvBaseComponentConfiguration& aConfig) {
  // The present key serves as the default, so a configuration without this entry leads SetKey to
  // an equal value and changes nothing. Text with a unit above 0xFF, such as the euro sign 0x20AC,
  // cannot be a byte-per-unit phrase and is converted through Windows-1252 instead.
  TzvBaseSecuredTransport::LoadConfig(aConfig);
  // The store unwraps the password-type value; one code unit per byte of the phrase.
  TzvString text = zvSettingValueText(aConfig.GetValue(u"Key", TzvVariant(zvbfstKeyToText(bfstKey))));
  TzvAnsiString key;
  if (zvbfstTextToKey(text, key))
    SetKey(key);
  else
    SetKey(zvStringToWin1252(text));
  // The plain copies held in these locals are overwritten before their memory is released.
  std::fill(text.begin(), text.end(), u'\0');
  std::fill(key.begin(), key.end(), '\0');
}

void TzvBlowfishRC4SecuredTransport::SaveConfig(TzvBaseComponentConfiguration& aConfig) {
  TzvBaseSecuredTransport::SaveConfig(aConfig);
  TzvString text = zvbfstKeyToText(bfstKey);
  aConfig.SetValue(u"Key", TzvVariant(text));
  std::fill(text.begin(), text.end(), u'\0');
}

void TzvBlowfishRC4SecuredTransport::SaveSettingsToStream(TzvWriter& aWriter) {
  TzvBaseSecuredTransport::SaveSettingsToStream(aWriter);
  // The version of this class's own part, which follows the inherited settings.
  // LoadSettingsFromStream reads in the same order, so a changed layout needs a new number there
  // as well.
  aWriter.WriteInteger(int32_t(1));
  // The stream holds the key wrapped by the settings codec, never in clear.
  TzvString wrapped;
  TzvString plain = zvbfstKeyToText(bfstKey);
  // Without a usable codec an empty string is written in place of the phrase, and on loading an
  // empty string leaves the receiver's key as it is.
  if (!bfstKey.empty() && !zvEncodePasswordSetting(plain, wrapped)) {
    wrapped.clear();
    btLogInfo(TzvTransportLogOption::zvtpLogErrors,
              TzvString(u"The key phrase is left out of the settings stream: no settings codec can wrap it"));
  }
  std::fill(plain.begin(), plain.end(), u'\0');
  aWriter.WriteAnsiString(TzvAnsiString(wrapped.begin(), wrapped.end()));
}

void TzvBlowfishRC4SecuredTransport::LoadSettingsFromStream(TzvReader& aReader) {
  TzvBaseSecuredTransport::LoadSettingsFromStream(aReader);
  if (aReader.Position() >= aReader.Stream().Size()) return; // written before this part existed: the key stays
  const int32_t version = aReader.ReadInteger();
  // An unknown version raises before the key is touched, since the layout that follows cannot be
  // relied on.
  if (version != 1) zvcRaise(zvrcIncompatibleStream);
  const TzvString stored = aReader.ReadString();
  // Empty means the writer had no key or could not wrap it, so it does not erase a key set here.
  if (stored.empty()) return;
  TzvString plain;
  TzvAnsiString key;
  // A wrapped key opens through the codec; any other string is the phrase itself (streams written in clear).
  if (zvDecodePasswordSetting(stored, plain) && zvbfstTextToKey(plain, key))
    SetKey(key);
  else
    SetKey(zvStringToWin1252(stored));
  std::fill(plain.begin(), plain.end(), u'\0');
  std::fill(key.begin(), key.end(), '\0');
}

// ---- TzvBlowfishRC4SecuredConnectionProxy ---------------------------------------------------------------------------

void TzvBlowfishRC4SecuredConnectionProxy::bscpDecode(TzvDataMessage* aMessage) {
  TzvBaseSecuredConnectionProxy::bscpDecode(aMessage);
  if (aMessage->dmMsg != zvSecuredRequestMsgID && aMessage->dmMsg != zvSecuredPostMsgID) return;
  if (aMessage->dmData == nullptr || aMessage->dmDataLen < zvSecuredPacketHeaderSize ||
      aMessage->dmDataLen % 8 != 0 || aMessage->dmDataLen > INT32_MAX)
    return;
  const auto* data = static_cast<const uint8_t*>(aMessage->dmData);
  // The message's buffer is not altered: deciphering happens in this copy. plain.dmData later
  // points into it, so the vector must live until the message has been processed.
  std::vector<uint8_t> packet(data, data + aMessage->dmDataLen);
  {
    TzvbfstCipherLease lease(BlowfishTransport());
    if (!zvSecuredPacketDecipher(*lease.fCipher, packet.data(), packet.size())) return;
  }
  TzvSecuredPacketFields fields;
  // Requests and posts carry no error text, so the text fields are not looked for, whatever the
  // proxy supports.
  if (!zvSecuredPacketReadFields(packet.data(), packet.size(), false, fields)) return;
  TzvDataMessage plain;
  plain.dmMsg = fields.spfMsgID;
  plain.dmSource = Transport();
  plain.dmSessionID = SessionID();
  plain.dmErrorCode = 0;
  plain.dmData = fields.spfData;
  plain.dmDataLen = fields.spfDataLen;
  plain.dmSequenceID = aMessage->dmSequenceID;
  // A login is handled by the proxy itself and never reaches the transport's normal processing. It
  // counts only inside a request, because a post has no reply to carry the answer; a posted login
  // is dropped.
  if (plain.dmMsg == zvSecuredLoginMsgID) {
    if (aMessage->dmMsg == zvSecuredRequestMsgID) bscpHandleLogin(&plain);
    return;
  }
  Transport()->btProcessMessage(&plain);
}

void TzvBlowfishRC4SecuredConnectionProxy::bscpEncodeReply(TzvBaseTransport* aTransport, TzvMsgID aMsgID,
                                                           uint32_t aErrorCode, const void* aReplyData,
                                                           int32_t aReplyDataLen) {
  // Both ends must agree on this: the packet has no mark saying whether text fields are present.
  const bool withText = ExceptionMessageSupported();
  TzvString text;
  if (withText) {
    TzvResult lastCode = 0;
    GetLastConvertedException(lastCode, text);
    // A stored text with another code stems from a different failure and must not go out with this
    // reply. The store is then cleared so that the text is sent once at most.
    if (static_cast<uint32_t>(lastCode) != aErrorCode) text.clear();
    SetLastConvertedException(0, TzvString());
  }
  // Null data or a length that is not positive counts as no data, so the copy in
  // zvSecuredPacketWriteFields is skipped.
  const int32_t n = aReplyData != nullptr && aReplyDataLen > 0 ? aReplyDataLen : 0;
  const int64_t size = zvSecuredPacketSize(n, withText, static_cast<int32_t>(text.size()));
  if (size < 0) Transport()->zvcRaise(TzvString(u"The reply is too large for the tunnel"));
  TzvbfstPacketBuffer buffer(static_cast<size_t>(size));
  zvSecuredPacketWriteFields(buffer.fData, size_t(size), aMsgID, aErrorCode, aReplyData, n, withText, text);
  {
    TzvbfstCipherLease lease(BlowfishTransport());
    zvSecuredPacketEncipher(*lease.fCipher, buffer.fData, size_t(size));
  }
  // The real result code travels inside the packet. The inner code has to be 0, because
  // zvbfstReplyCallback passes on any other code without opening the packet, and the message id,
  // data and error text would be lost.
  aTransport->btReply(zvSecuredRequestMsgID, 0, buffer.fData, static_cast<int32_t>(size));
}

void TzvBlowfishRC4SecuredConnectionProxy::bscpEncodeRequest(TzvBaseTransport* aTransport, TzvSessionID aSessionID,
                                                             TzvMsgID aMsgID, TzvThreadPriority aThreadPriority,
                                                             uint32_t aTimeOut, const void* aRequestData,
                                                             int32_t aRequestDataLen, TzvReplyCallback aReplyCallback,
                                                             void* aReplyCookie) {
  const int32_t n = aRequestData != nullptr && aRequestDataLen > 0 ? aRequestDataLen : 0;
  const int64_t size = zvSecuredPacketSize(n, false, 0);
  // Lives on this stack frame and is handed to the inner transport by address, so Request must not
  // keep it after returning.
  TzvbfstReplyCookie cookie{this, aReplyCallback, aReplyCookie};
  // An oversized request, or one without an inner transport, is reported through the callback and
  // not by an exception, so callers have one place to handle failures.
  if (size < 0 || aTransport == nullptr) {
    if (aReplyCallback != nullptr) aReplyCallback(0, zvrcLostCommunication, nullptr, 0, aReplyCookie);
    return;
  }
  TzvbfstPacketBuffer buffer(static_cast<size_t>(size));
  zvSecuredPacketWriteFields(buffer.fData, size_t(size), aMsgID, aTimeOut, aRequestData, n, false, TzvString());
  {
    TzvbfstCipherLease lease(BlowfishTransport());
    zvSecuredPacketEncipher(*lease.fCipher, buffer.fData, size_t(size));
  }
  // The time-out goes along twice: enciphered in the packet for the other end, and in clear for
  // the inner transport's own waiting. The returned code matters only when no callback came; a 0
  // is then replaced by zvrcLostCommunication, so that silence is not taken for success.
  const TzvResult code = aTransport->Request(0, aSessionID, aThreadPriority, zvSecuredRequestMsgID, aTimeOut,
                                             buffer.fData, static_cast<int32_t>(size), &zvbfstReplyCallback, &cookie);
  // An inner transport that returned without calling back: the caller still hears of it.
  if (!cookie.rcCalled && aReplyCallback != nullptr)
    aReplyCallback(0, code != 0 ? code : zvrcLostCommunication, nullptr, 0, aReplyCookie);
}

void TzvBlowfishRC4SecuredConnectionProxy::bscpEncodePost(TzvBaseTransport* aTransport, TzvSessionID aSessionID,
                                                          TzvMsgID aMsgID, TzvThreadPriority aThreadPriority,
                                                          uint32_t aTimeOut, const void* aRequestData,
                                                          int32_t aRequestDataLen) {
  const int32_t n = aRequestData != nullptr && aRequestDataLen > 0 ? aRequestDataLen : 0;
  const int64_t size = zvSecuredPacketSize(n, false, 0);
  // A post has no callback, so one that is too large or has no inner transport is dropped without
  // notice.
  if (size < 0 || aTransport == nullptr) return;
  TzvbfstPacketBuffer buffer(static_cast<size_t>(size));
  zvSecuredPacketWriteFields(buffer.fData, size_t(size), aMsgID, aTimeOut, aRequestData, n, false, TzvString());
  {
    TzvbfstCipherLease lease(BlowfishTransport());
    zvSecuredPacketEncipher(*lease.fCipher, buffer.fData, size_t(size));
  }
  // Uses the post id, by which bscpDecode tells that no reply is expected. The buffer is freed
  // when this method returns, so the inner transport must have finished with it or copied it by
  // then.
  aTransport->Post(0, aSessionID, aThreadPriority, zvSecuredPostMsgID, buffer.fData, static_cast<int32_t>(size),
                   aTimeOut);
}
