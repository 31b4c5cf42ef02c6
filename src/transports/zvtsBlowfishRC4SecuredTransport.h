// The Blowfish/RC4 secured transport: the secured transport with the server's Blowfish/RC4 cipher, keyed from the
// key phrase both sides are configured with.
//
// The secured packet (all integers 32-bit little-endian; N the data length, L the text length in characters):
//   0  IVl, 4 IVr              the run's initialisation vector, in clear
//   8  check value (8 bytes)   the cipher's Final output, in clear
//   16 message id; 20 time-out (request, post) or result code (reply); 24 N; 28 the data
//   28 + N  L, 32 + N  the error text (UTF-16): replies only, when the proxy exchanges error texts
//   then zero padding up to a multiple of 8
// Bytes 16 to the end are enciphered. The packet travels as the data of an inner message with id 65535 (a request
// and its reply) or 65534 (a post); the inner reply's result code is always 0.
//
// A packet whose check value fails, or whose N or L is negative or points past its end, is refused: a reply reaches
// the requester as 11276 with message id 0, an incoming message is dropped (the inner transport then answers a
// request that got no reply by its own rule).
//
// The key phrase is a secret: kept wrapped in the configuration and in the settings stream, never logged or shown.
// The cipher is obfuscation, not protection: there is no modern MAC and no sequence number.
#pragma once

#include <atomic>

#include "zvllBlowFishRC4.h"
#include "zvllSync.h"
#include "zvtsBaseSecuredTransport.h"

inline constexpr int32_t zvSecuredPacketHeaderSize = 28;

// The packet size for N data bytes, with the text fields of L characters when aWithText; -1 when it would not fit a
// 32-bit length.
int64_t zvSecuredPacketSize(int32_t aDataLen, bool aWithText, int32_t aTextLen) noexcept;

// The fields of a deciphered packet.
struct TzvSecuredPacketFields {
  TzvMsgID spfMsgID = 0;
  uint32_t spfWord = 0; // time-out or result code
  int32_t spfDataLen = 0;
  const uint8_t* spfData = nullptr; // nil when N is 0
  TzvString spfText;                // the error text (L > 0)
  bool spfHasTextFields = false;
};

// Reads the fields behind the check value of a deciphered packet of aSize bytes (at least 28): false when N is
// negative or 28 + N passes the end, or, with aWithText, when L is negative or 32 + N + 2 L passes the end.
bool zvSecuredPacketReadFields(const uint8_t* aPacket, size_t aSize, bool aWithText, TzvSecuredPacketFields& aFields);
// Writes the plain fields and the zero padding of a packet of aSize bytes (zvSecuredPacketSize).
void zvSecuredPacketWriteFields(uint8_t* aPacket, size_t aSize, TzvMsgID aMsgID, uint32_t aWord, const void* aData,
                                int32_t aDataLen, bool aWithText, const TzvString& aText);
// Enciphers a packet whose fields are written: a random IV at 0 and 4, bytes 16 to the end enciphered, the check
// value at 8.
void zvSecuredPacketEncipher(TzvBlowFishRC4& aCipher, uint8_t* aPacket, size_t aSize);
// Deciphers a packet in place and compares its check value in constant time: false for a size below 28 or not a
// multiple of 8, or a failed check.
bool zvSecuredPacketDecipher(TzvBlowFishRC4& aCipher, uint8_t* aPacket, size_t aSize);

class TzvBlowfishRC4SecuredTransport : public TzvBaseSecuredTransport {
public:
  ZV_CLASSINFO(TzvComponentClassInfo)

  // A pooled cipher, keyed with its transport's key. A member type: the block-encryption engine has a class of the
  // same name.
  class TzvOwnedBlowFishRC4 : public TzvBlowFishRC4 {
  public:
    explicit TzvOwnedBlowFishRC4(TzvBlowfishRC4SecuredTransport* aOwner);
    ~TzvOwnedBlowFishRC4() override;
    // Back onto the owner's pool.
    void Recycle();

    TzvBlowfishRC4SecuredTransport* obfOwner;
  };

  explicit TzvBlowfishRC4SecuredTransport(TzvComponent* aOwner = nullptr);
  ~TzvBlowfishRC4SecuredTransport() override;

  static void RegisterClasses();
  static void UnregisterClasses();

  TzvBaseSecuredConnectionProxy* bstConnectionProxyClass(TzvTransportMode aMode) override;
  TzvString GetName() override { return u"Blowfish/RC4 Secured Transport"; }
  // An idle cipher from the pool, or a new one; the transport must be started.
  TzvOwnedBlowFishRC4* bfstGetCipher();

  // The key phrase (a secret). Another value requires the transport inactive.
  const TzvAnsiString& Key() const noexcept { return bfstKey; }
  void SetKey(const TzvAnsiString& aValue);

  void scInitialize() override;
  void scDeactivate() override;
  void GetConfigSettings(TzvBaseSettings& aSettings) override;
  void LoadConfig(TzvBaseComponentConfiguration& aConfig) override;
  void SaveConfig(TzvBaseComponentConfiguration& aConfig) override;
  void LoadSettingsFromStream(TzvReader& aReader) override;
  void SaveSettingsToStream(TzvWriter& aWriter) override;

  // Diagnostics and tests: ciphers alive (pooled or in use) and ciphers in the pool.
  int32_t CipherCount() const noexcept { return bfstCipherCount.load(); }
  int32_t IdleCipherCount() const noexcept { return bfstBlowfishCache->Count(); }

private:
  TzvAnsiString bfstKey;
  TzvThreadSafeStack* bfstBlowfishCache;
  std::atomic<int32_t> bfstCipherCount{0};
};

class TzvBlowfishRC4SecuredConnectionProxy : public TzvBaseSecuredConnectionProxy {
public:
  using TzvBaseSecuredConnectionProxy::TzvBaseSecuredConnectionProxy;

  void bscpDecode(TzvDataMessage* aMessage) override;
  void bscpEncodeReply(TzvBaseTransport* aTransport, TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData,
                       int32_t aReplyDataLen) override;
  void bscpEncodeRequest(TzvBaseTransport* aTransport, TzvSessionID aSessionID, TzvMsgID aMsgID,
                         TzvThreadPriority aThreadPriority, uint32_t aTimeOut, const void* aRequestData,
                         int32_t aRequestDataLen, TzvReplyCallback aReplyCallback, void* aReplyCookie) override;
  void bscpEncodePost(TzvBaseTransport* aTransport, TzvSessionID aSessionID, TzvMsgID aMsgID,
                      TzvThreadPriority aThreadPriority, uint32_t aTimeOut, const void* aRequestData,
                      int32_t aRequestDataLen) override;

  TzvBlowfishRC4SecuredTransport* BlowfishTransport() const noexcept {
    return static_cast<TzvBlowfishRC4SecuredTransport*>(Transport());
  }
};
