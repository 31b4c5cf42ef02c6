/*
 * Holds the list of setting descriptions, the text forms in which values are stored, and a
 * settings store kept in an INI file. Opening the store parses the file into sections of key and
 * value pairs in memory; values are then read and written there, and Save writes the whole back to
 * disk. A component configuration turns a setting name into keys of its section, converts the
 * value to text and passes password values through a process-wide codec guarded by a mutex.
 * Descriptions have to be written before values, because the stored setting type decides whether a
 * value goes through the codec.
 */
#include "zvllSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "zvllOSError.h"

// ---- descriptions --------------------------------------------------------------------------------------------------

void zvAssignSetting(TzvBaseSetting& aDest, const TzvBaseSetting& aSource) {
  aDest.SetEnforceValues(aSource.EnforceValues());
  aDest.SetDefaultValue(aSource.DefaultValue());
  aDest.SetValueList(aSource.ValueList());
  aDest.SetPropertyName(aSource.PropertyName());
  aDest.SetName(aSource.Name());
  aDest.SetHint(aSource.Hint());
  aDest.SetSettingType(aSource.SettingType());
  aDest.SetLabel(aSource._Label());
  aDest.SetHideFromGUI(aSource.HideFromGUI());
  aDest.SetNotQueryable(aSource.NotQueryable());
}

TzvSettings::~TzvSettings() {
  for (TzvBaseSetting* s : fList) s->Free();
}

void TzvSettings::CheckIndex(int32_t aIndex) const {
  if (aIndex < 0 || aIndex >= Count())
    throw EListError(zvFormat(u"List index out of bounds (%d)", {aIndex}));
}

// Ownership passes to the list with the call, even when it fails: if the vector cannot grow, the
// description is freed before the exception goes on, so the caller must not free it again. A null
// pointer is ignored and returned as null.
TzvBaseSetting* TzvSettings::AddSetting(TzvBaseSetting* aSetting) {
  if (aSetting == nullptr) return nullptr;
  try {
    fList.push_back(aSetting);
  } catch (...) {
    aSetting->Free();
    throw;
  }
  return aSetting;
}

void TzvSettings::RemoveSetting(int32_t aIndex) {
  CheckIndex(aIndex);
  TzvBaseSetting* s = fList[static_cast<size_t>(aIndex)];
  // Taken out of the list before it is freed, so the list holds no pointer to a freed description
  // while Free runs.
  fList.erase(fList.begin() + aIndex);
  s->Free();
}

TzvBaseSetting* TzvSettings::Setting(int32_t aIndex) const {
  CheckIndex(aIndex);
  return fList[static_cast<size_t>(aIndex)];
}

void TzvSettings::SetSetting(int32_t aIndex, TzvBaseSetting* aSetting) {
  CheckIndex(aIndex);
  if (aSetting != nullptr) zvAssignSetting(*fList[static_cast<size_t>(aIndex)], *aSetting);
}

// ---- shared by the stores ------------------------------------------------------------------------------------------

TzvString zvSettingValueText(const TzvVariant& aValue) {
  if (zvVarIsEmpty(aValue)) return TzvString();
  if (aValue.VarType() == zvVarOleStr) return aValue.AsOleStr();
  // Byte arrays become hexadecimal digits, the form that zvReadSettingStream decodes, so a value
  // set as bytes can be read back as a stream.
  if (zvVarIsByteArrayKind(aValue.VarType())) {
    TzvBytesStream bytes(aValue.AsBytes().data(), static_cast<int32_t>(aValue.AsBytes().size()));
    return zvSettingStreamToHex(bytes);
  }
  return aValue.ToString();
}

TzvVariant zvNormalizeSettingBoolean(const TzvVariant& aValue) {
  TzvString text;
  try {
    text = zvSettingValueText(aValue);
  } catch (const Exception&) {
    // A value whose conversion to text raises is handed back untouched.
    return aValue;
  }
  // The length is compared first, so a longer text that merely begins with the word is left alone:
  // "True" becomes "1", "Truely" stays.
  if (text.size() == 5 && zvCmpStrUC(text, u"FALSE") == 0) return TzvVariant(TzvString(u"0"));
  if (text.size() == 4 && zvCmpStrUC(text, u"TRUE") == 0) return TzvVariant(TzvString(u"1"));
  return aValue;
}

TzvString zvSettingStreamToHex(TzvStream& aStream) {
  static constexpr char16_t digits[] = u"0123456789ABCDEF";
  aStream.SetPosition(0);
  TzvString text;
  uint8_t buffer[4096];
  for (;;) {
    const int32_t n = aStream.Read(buffer, sizeof(buffer));
    if (n <= 0) break;
    for (int32_t i = 0; i < n; ++i) {
      // High half first: byte 0x3F gives "3" and then "F", since 0x3F >> 4 is 3 and 0x3F & 15 is
      // 15.
      text += digits[buffer[i] >> 4];
      text += digits[buffer[i] & 15];
    }
  }
  return text;
}

namespace {

int HexDigit(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

} // namespace

// Collects the bytes first and writes them in one call at the stream's current position. "0AFFX1"
// writes 0A and FF and stops at "X"; "0AF" writes 0A, because the loop needs two characters per
// step. When the first pair is not valid the stream is not touched.
void zvSettingHexToStream(const TzvString& aText, TzvStream& aStream) {
  TzvBytes bytes;
  bytes.reserve(aText.size() / 2);
  for (size_t i = 0; i + 1 < aText.size(); i += 2) {
    const int hi = HexDigit(aText[i]);
    const int lo = HexDigit(aText[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (!bytes.empty()) aStream.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool zvIsPasswordSettingType(TzvSettingType aType) {
  return aType == TzvSettingType::zvstPasswordString || aType == TzvSettingType::zvstPasswordMemo;
}

namespace {

std::mutex gCodecLock;
TzvPasswordSettingCodec gCodec;

} // namespace

void zvSetPasswordSettingCodec(const TzvPasswordSettingCodec& aCodec) {
  std::lock_guard<std::mutex> lock(gCodecLock);
  gCodec = aCodec;
}

bool zvEncodePasswordSetting(const TzvString& aPlain, TzvString& aStored) {
  // Works on a copy taken under the lock and calls it after the lock is released. Holding the lock
  // during the call would make other threads wait for the codec, and would deadlock if the codec
  // used these functions itself.
  TzvPasswordSettingCodec codec;
  {
    std::lock_guard<std::mutex> lock(gCodecLock);
    codec = gCodec;
  }
  // An empty function counts as false, so without a codec the call fails instead of raising
  // std::bad_function_call.
  return codec.Encode && codec.Encode(aPlain, aStored);
}

bool zvDecodePasswordSetting(const TzvString& aStored, TzvString& aPlain) {
  TzvPasswordSettingCodec codec;
  {
    std::lock_guard<std::mutex> lock(gCodecLock);
    codec = gCodec;
  }
  return codec.Decode && codec.Decode(aStored, aPlain);
}

// aText goes in as plain text and comes out in stored form. On failure it still holds the plain
// text, so the caller must not store it when the answer is false.
bool zvEncodeStoredPassword(const TzvString& aComponent, const TzvString& aName, TzvString& aText,
                            TzvStringList& aErrors) {
  TzvString stored;
  if (!zvEncodePasswordSetting(aText, stored)) {
    aErrors.Add(zvFormat(u"%s.%s: password not saved, no cipher for settings is installed", {aComponent, aName}));
    return false;
  }
  aText = std::move(stored);
  return true;
}

bool zvDecodeStoredPassword(const TzvString& aComponent, const TzvString& aName, TzvString& aText,
                            TzvStringList& aErrors) {
  TzvString plain;
  if (!zvDecodePasswordSetting(aText, plain)) {
    aErrors.Add(zvFormat(u"%s.%s: the stored password could not be read", {aComponent, aName}));
    return false;
  }
  aText = std::move(plain);
  return true;
}

void zvReadSettingStream(TzvBaseComponentConfiguration& aConfig, const TzvString& aName, TzvStream& aStream) {
  // Emptied before the lookup, so a missing or empty value leaves no old content behind. The
  // stream must be resizable, as TzvStream::SetSize raises unless it is overridden.
  aStream.SetSize(0);
  const TzvString text = zvSettingValueText(aConfig.GetValue(aName, TzvVariant(TzvString())));
  if (!text.empty()) zvSettingHexToStream(text, aStream);
}

void zvWriteSettingStream(TzvBaseComponentConfiguration& aConfig, const TzvString& aName, TzvStream& aStream) {
  aConfig.SetValue(aName, TzvVariant(zvSettingStreamToHex(aStream)));
}

// ---- INI file in memory --------------------------------------------------------------------------------------------

namespace {

bool SameName(const TzvString& a, const TzvString& b) {
  return a.size() == b.size() && zvCmpStrUC(a, b) == 0;
}

TzvString Trim(const TzvString& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

bool HasLineBreak(const TzvString& s) {
  return s.find_first_of(u"\r\n") != TzvString::npos;
}

} // namespace

// The pointer leads into fSections and is valid only until a section is added or erased.
const TzvMemIniFile::TSection* TzvMemIniFile::FindSection(const TzvString& aName) const {
  for (const TSection& s : fSections)
    if (SameName(s.Name, aName)) return &s;
  return nullptr;
}

TzvMemIniFile::TSection* TzvMemIniFile::FindSection(const TzvString& aName) {
  return const_cast<TSection*>(static_cast<const TzvMemIniFile*>(this)->FindSection(aName));
}

void TzvMemIniFile::SetText(const std::string& aUtf8) {
  std::string_view raw(aUtf8);
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
  const std::string body(raw);
  const TzvString text = zvUtf8ToString(body);
  // Converting back and comparing finds input that is not well-formed UTF-8: bytes that the
  // conversion replaced or dropped do not come back the same.
  if (zvStringToUtf8(text) != body) throw EzvBaseException(zvrcIncompatibleStream);

  // Parsed into a local list that is moved over at the end, so an exception on the way leaves the
  // old content in place.
  std::vector<TSection> sections;
  TSection* current = nullptr;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(u"\r\n", pos);
    if (end == TzvString::npos) end = text.size();
    const TzvString line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    // CR LF counts as one line end, and a lone CR or LF ends a line too. With no line end left,
    // end is the text size and pos goes beyond it, which stops the loop.
    if (end < text.size() && text[end] == u'\r' && pos < text.size() && text[pos] == u'\n') ++pos;
    // Blank lines and ";" comments are not kept, so they are gone from the file after the next
    // save.
    if (line.empty() || line[0] == u';') continue;
    if (line.front() == u'[' && line.back() == u']') {
      const TzvString name = Trim(line.substr(1, line.size() - 2));
      current = nullptr;
      for (TSection& s : sections)
        if (SameName(s.Name, name)) current = &s;
      if (current == nullptr) {
        sections.push_back({name, {}});
        // A later push_back may move the sections and invalidate this pointer, but current is
        // assigned anew right after it.
        current = &sections.back();
      }
      continue;
    }
    // Lines outside a section and lines without "=" carry nothing.
    const size_t eq = line.find(u'=');
    if (current == nullptr || eq == TzvString::npos) continue;
    // Split at the first "=", so "a=b=c" has the key "a" and the value "b=c". The key is trimmed;
    // blanks right after the "=" belong to the value.
    const TzvString key = Trim(line.substr(0, eq));
    const TzvString value = line.substr(eq + 1);
    bool replaced = false;
    for (auto& kv : current->Keys)
      if (SameName(kv.first, key)) {
        // A repeated key keeps its first place in the order and takes the later value.
        kv.second = value;
        replaced = true;
      }
    if (!replaced) current->Keys.emplace_back(key, value);
  }
  fSections = std::move(sections);
}

void TzvMemIniFile::LoadFromFile(const TzvString& aFileName) {
  const std::string path = zvStringToUtf8(aFileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      fSections.clear();
      return;
    }
    zvRaiseLastOSError(u"Reading settings file " + aFileName, zvrcOSError);
  }
  std::string data;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // Refused by its reported size before anything is read. The loop below checks again, since the
  // file may grow while it is read.
  if (ok && st.st_size > zvMaxSettingsFileSize) {
    ::close(fd);
    throw EzvBaseException(zvrcIncompatibleStream);
  }
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > zvMaxSettingsFileSize) {
      ::close(fd);
      throw EzvBaseException(zvrcIncompatibleStream);
    }
  }
  // Kept because close may change errno before the error is raised.
  const int savedErrno = errno;
  ::close(fd);
  if (!ok) {
    errno = savedErrno;
    zvRaiseLastOSError(u"Reading settings file " + aFileName, zvrcOSError);
  }
  SetText(data);
}

std::string TzvMemIniFile::GetText() const {
  TzvString text;
  bool first = true;
  for (const TSection& s : fSections) {
    // The separator goes in front of a section, never behind the last one, so the text does not
    // end in a blank line.
    if (!first) text += u"\r\n";
    first = false;
    text += u"[" + s.Name + u"]\r\n";
    for (const auto& kv : s.Keys) text += kv.first + u"=" + kv.second + u"\r\n";
  }
  return zvStringToUtf8(text);
}

void TzvMemIniFile::SaveToFile(const TzvString& aFileName) const {
  // Written beside the file and renamed over it, so a failed write never leaves half a settings file.
  const std::string path = zvStringToUtf8(aFileName);
  const std::string temp = path + ".tmp";
  const std::string data = GetText();
  // A newly created file is open to its owner alone, and the rename carries that over to the
  // settings file. O_TRUNC clears what an interrupted save may have left.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) zvRaiseLastOSError(u"Writing settings file " + aFileName, zvrcOSError);
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data has to reach the disk before the rename: otherwise a crash could leave the settings
  // file's name on content that was never written.
  if (ok) ok = ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  // Both names lie in the same directory, so the rename swaps the file in one step and a reader
  // sees either the old or the new content.
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int e = ok ? 0 : (errno != 0 ? errno : savedErrno);
    ::unlink(temp.c_str());
    errno = e;
    zvRaiseLastOSError(u"Writing settings file " + aFileName, zvrcOSError);
  }
}

bool TzvMemIniFile::SectionExists(const TzvString& aSection) const {
  return FindSection(aSection) != nullptr;
}

bool TzvMemIniFile::ValueExists(const TzvString& aSection, const TzvString& aKey) const {
  if (const TSection* s = FindSection(aSection))
    for (const auto& kv : s->Keys)
      if (SameName(kv.first, aKey)) return true;
  return false;
}

TzvString TzvMemIniFile::ReadString(const TzvString& aSection, const TzvString& aKey,
                                    const TzvString& aDefault) const {
  if (const TSection* s = FindSection(aSection))
    for (const auto& kv : s->Keys)
      if (SameName(kv.first, aKey)) return kv.second;
  return aDefault;
}

void TzvMemIniFile::WriteString(const TzvString& aSection, const TzvString& aKey, const TzvString& aValue) {
  // A name or value with a line break would write further keys into the file.
  if (HasLineBreak(aSection) || HasLineBreak(aKey) || HasLineBreak(aValue) || aKey.find(u'=') != TzvString::npos ||
      aSection.find(u']') != TzvString::npos)
    throw EzvBaseException(zvrcIncompatibleStream,
                           TzvString(u"Settings names and values written to a settings file cannot contain line breaks"));
  // A key "a=b" has been refused by now, because its line "a=b=v" would load as the key "a" with
  // the value "b=v".
  TSection* s = FindSection(aSection);
  if (s == nullptr) {
    fSections.push_back({aSection, {}});
    s = &fSections.back();
  }
  for (auto& kv : s->Keys)
    if (SameName(kv.first, aKey)) {
      kv.second = aValue;
      return;
    }
  s->Keys.emplace_back(aKey, aValue);
}

void TzvMemIniFile::EraseSection(const TzvString& aSection) {
  for (auto it = fSections.begin(); it != fSections.end(); ++it)
    if (SameName(it->Name, aSection)) {
      fSections.erase(it);
      return;
    }
}

// ---- INI store -----------------------------------------------------------------------------------------------------

TzvINIServerConfiguration::TzvINIServerConfiguration(const TzvString& aFileName)
    : TzvBaseServerConfiguration(aFileName) {
  fInifile.LoadFromFile(aFileName);
}

// The section is not cleared first, so stored "_Value" keys stay when a component's descriptions
// are written again. With no settings at all the whole section goes, values included.
void TzvINIServerConfiguration::EnsureComponentConfiguration(const TzvString& aComponent,
                                                             TzvBaseSettings& aSettings) {
  const int32_t count = aSettings.Count();
  if (count == 0) {
    fInifile.EraseSection(aComponent);
    return;
  }
  fInifile.WriteString(aComponent, u"Settings", zvIntToDecStr(count));
  for (int32_t i = 0; i < count; ++i) {
    const TzvBaseSetting& s = *aSettings.Setting(i);
    const TzvString& name = s.Name();
    fInifile.WriteString(aComponent, u"Setting" + zvIntToDecStr(i), name);
    fInifile.WriteString(aComponent, name + u"_Default", zvSettingValueText(s.DefaultValue()));
    fInifile.WriteString(aComponent, name + u"_ValueList", s.ValueList());
    fInifile.WriteString(aComponent, name + u"_PropertyName", s.PropertyName());
    fInifile.WriteString(aComponent, name + u"_Hint", s.Hint());
    fInifile.WriteString(aComponent, name + u"_Label", s._Label());
    fInifile.WriteString(aComponent, name + u"_SettingType", zvIntToDecStr(static_cast<int>(s.SettingType())));
    fInifile.WriteString(aComponent, name + u"_EnforceValues", s.EnforceValues() ? u"1" : u"0");
  }
}

TzvBaseComponentConfiguration* TzvINIServerConfiguration::GetComponentConfiguration(const TzvString& aComponent) {
  // The new object keeps a plain pointer to this store and works on its in-memory file, so the
  // store must outlive it.
  return new TzvINIComponentConfiguration(this, aComponent);
}

void TzvINIServerConfiguration::Save() {
  fInifile.SaveToFile(fFileName);
}

TzvINIComponentConfiguration::TzvINIComponentConfiguration(TzvINIServerConfiguration* aServerConfiguration,
                                                           const TzvString& aComponent)
    : TzvBaseComponentConfiguration(aServerConfiguration), fServerConfiguration(aServerConfiguration),
      fComponent(aComponent) {}

// An unreadable or out-of-range type number means an ordinary setting; the range 0 to 255 is
// checked before the number is turned into the enumeration.
bool TzvINIComponentConfiguration::IsPasswordSetting(const TzvString& aName) const {
  int32_t type = -1;
  const TzvString text = fServerConfiguration->IniFile().ReadString(fComponent, aName + u"_SettingType", u"");
  return zvTryStrToInt(text, type) && type >= 0 && type <= 255 &&
         zvIsPasswordSettingType(static_cast<TzvSettingType>(type));
}

// Looks for the "_Value" key first, then for "_Default", and last falls back to aDefault. With
// Port_Default=80 and no Port_Value the setting Port gives "80"; once Port_Value=81 exists it
// gives "81".
TzvVariant TzvINIComponentConfiguration::GetValue(const TzvString& aName, const TzvVariant& aDefault) {
  TzvVariant raw = aDefault;
  if (!fComponent.empty()) {
    const TzvMemIniFile& ini = fServerConfiguration->IniFile();
    // The marker tells a missing key from one with an empty value: an empty default is returned as
    // "", whereas the marker lets aDefault stand.
    const TzvString d = ini.ReadString(fComponent, aName + u"_Default", zvSettingAbsentMarker);
    const bool stored = ini.ValueExists(fComponent, aName + u"_Value");
    TzvString v = stored ? ini.ReadString(fComponent, aName + u"_Value", u"") : d;
    if (stored && IsPasswordSetting(aName) && !zvDecodeStoredPassword(fComponent, aName, v, fConfig->Errors()))
      v = d;
    if (v != zvSettingAbsentMarker) raw = TzvVariant(v);
  }
  return zvNormalizeSettingBoolean(raw);
}

// Changes the memory only; the file follows with Save. A value that cannot be encoded or held is
// reported as an error line and leaves the earlier value in place.
void TzvINIComponentConfiguration::SetValue(const TzvString& aName, const TzvVariant& aValue) {
  TzvString text = zvSettingValueText(aValue);
  if (IsPasswordSetting(aName) && !zvEncodeStoredPassword(fComponent, aName, text, fConfig->Errors())) return;
  // Checked after encoding, as the encoded text is what gets written. WriteString would raise on a
  // line break; here it becomes an error line and the remaining settings can still be saved.
  if (HasLineBreak(text)) {
    fServerConfiguration->Errors().Add(
        zvFormat(u"%s.%s: value not saved, a settings file cannot hold line breaks", {fComponent, aName}));
    return;
  }
  fServerConfiguration->IniFile().WriteString(fComponent, aName + u"_Value", text);
}

void TzvINIComponentConfiguration::GetValueStream(const TzvString& aName, TzvStream& aStream) {
  zvReadSettingStream(*this, aName, aStream);
}

void TzvINIComponentConfiguration::SetValueStream(const TzvString& aName, TzvStream& aStream) {
  zvWriteSettingStream(*this, aName, aStream);
}
