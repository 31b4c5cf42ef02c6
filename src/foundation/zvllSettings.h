// Setting descriptions and the settings file store.
//
// TzvSetting / TzvSettings
//     the list of setting descriptions a component hands to a store when its settings are saved.
// TzvINIServerConfiguration / TzvINIComponentConfiguration
//     a settings file in INI form, held in memory (sections and keys compared without regard to case, in the order
//     they were first written) and written back as a whole by Save. One section per component: the descriptions
//     written by EnsureComponentConfiguration and one "<name>_Value" key per stored value. Files are UTF-8; a
//     byte-order mark is accepted on reading and none is written.
// Shared by every store: the marker of an absent value, the Boolean normalising of read values, the hexadecimal
// form of stream values and the codec through which password-type values pass (see zvSetPasswordSettingCodec).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zvllComponent.h"

// ---- descriptions --------------------------------------------------------------------------------------------------

// Copies every field of aSource except fMin and fMax into aDest; the label as _Label gives it, so a derived label
// becomes an explicit one.
void zvAssignSetting(TzvBaseSetting& aDest, const TzvBaseSetting& aSource);

class TzvSetting : public TzvBaseSetting {
public:
  using TzvBaseSetting::TzvBaseSetting;
  void Assign(const TzvBaseSetting& aSource) { zvAssignSetting(*this, aSource); }
};

// Setting descriptions in the order they were added; the list owns them.
class TzvSettings : public TzvBaseSettings {
public:
  TzvSettings() = default;
  ~TzvSettings() override;

  TzvBaseSetting* AddSetting(TzvBaseSetting* aSetting) override;
  void RemoveSetting(int32_t aIndex) override;
  TzvBaseSetting* Setting(int32_t aIndex) const override;
  // Copies aSetting into the description at aIndex (the list keeps its own description).
  void SetSetting(int32_t aIndex, TzvBaseSetting* aSetting) override;
  int32_t Count() const override { return static_cast<int32_t>(fList.size()); }

private:
  void CheckIndex(int32_t aIndex) const;
  std::vector<TzvBaseSetting*> fList;
};

// ---- shared by the stores ------------------------------------------------------------------------------------------

// Stands for "nothing stored" while a value is looked up.
inline constexpr char16_t zvSettingAbsentMarker[] = u"$$ytre";

// The text of a value as the stores write it: Empty and Null give "", a Boolean "True" or "False".
TzvString zvSettingValueText(const TzvVariant& aValue);
// "0" when the value reads FALSE and "1" when it reads TRUE (as text, ignoring case); otherwise the value itself.
TzvVariant zvNormalizeSettingBoolean(const TzvVariant& aValue);
// The stream's bytes from position 0 as upper-case hexadecimal digits, two per byte.
TzvString zvSettingStreamToHex(TzvStream& aStream);
// Writes the bytes of a hexadecimal text to aStream; stops before the first pair that is not hexadecimal (and
// before a last single digit).
void zvSettingHexToStream(const TzvString& aText, TzvStream& aStream);
// The stream forms of a store's values, shared by the stores: GetValue of aName as hexadecimal bytes into aStream
// (emptied first), and the bytes of aStream from position 0 through SetValue.
void zvReadSettingStream(TzvBaseComponentConfiguration& aConfig, const TzvString& aName, TzvStream& aStream);
void zvWriteSettingStream(TzvBaseComponentConfiguration& aConfig, const TzvString& aName, TzvStream& aStream);
// Whether values of the type are secrets (password strings and memos).
bool zvIsPasswordSettingType(TzvSettingType aType);

// The codec that wraps a secret setting value for storage and unwraps it again. Each answers false when it cannot.
struct TzvPasswordSettingCodec {
  std::function<bool(const TzvString& aPlain, TzvString& aStored)> Encode;
  std::function<bool(const TzvString& aStored, TzvString& aPlain)> Decode;
};
// Installs the codec (an empty one removes it). Until one is installed the stores never write a secret value: they
// add an Errors line naming the setting instead, so no secret reaches a file or table in clear.
void zvSetPasswordSettingCodec(const TzvPasswordSettingCodec& aCodec);
// Through the installed codec; false without one or when the codec refuses.
bool zvEncodePasswordSetting(const TzvString& aPlain, TzvString& aStored);
bool zvDecodePasswordSetting(const TzvString& aStored, TzvString& aPlain);
// The same for a store: a failure adds a line naming section and setting (never the value) to aErrors.
bool zvEncodeStoredPassword(const TzvString& aComponent, const TzvString& aName, TzvString& aText,
                            TzvStringList& aErrors);
bool zvDecodeStoredPassword(const TzvString& aComponent, const TzvString& aName, TzvString& aText,
                            TzvStringList& aErrors);

// ---- INI file in memory --------------------------------------------------------------------------------------------

class TzvMemIniFile : public TzvObject {
public:
  TzvMemIniFile() = default;

  // Replaces the content with the text of a file (UTF-8, byte-order mark accepted). An absent file gives an empty
  // content; text that is not UTF-8 or a file above zvMaxSettingsFileSize raises EzvBaseException 15498.
  void LoadFromFile(const TzvString& aFileName);
  // Replaces the content with the text (the same rules as a file).
  void SetText(const std::string& aUtf8);
  // The whole content: "[section]" lines and "key=value" lines, CR LF line ends, a blank line between sections.
  std::string GetText() const;
  // Writes GetText to the file, replacing it; failures raise the operating-system error.
  void SaveToFile(const TzvString& aFileName) const;

  bool ValueExists(const TzvString& aSection, const TzvString& aKey) const;
  // The value of the key, or aDefault when the section or key is absent.
  TzvString ReadString(const TzvString& aSection, const TzvString& aKey, const TzvString& aDefault) const;
  void WriteString(const TzvString& aSection, const TzvString& aKey, const TzvString& aValue);
  void EraseSection(const TzvString& aSection);
  bool SectionExists(const TzvString& aSection) const;

private:
  struct TSection {
    TzvString Name;
    std::vector<std::pair<TzvString, TzvString>> Keys;
  };
  const TSection* FindSection(const TzvString& aName) const;
  TSection* FindSection(const TzvString& aName);
  std::vector<TSection> fSections;
};

// Settings files above this size are refused as malformed.
inline constexpr int64_t zvMaxSettingsFileSize = 16 * 1024 * 1024;

// ---- INI store -----------------------------------------------------------------------------------------------------

class TzvINIServerConfiguration : public TzvBaseServerConfiguration {
public:
  // Loads the file into memory (an absent file gives an empty store).
  explicit TzvINIServerConfiguration(const TzvString& aFileName);

  // Writes the description keys of every setting in list order; with no settings removes the section.
  void EnsureComponentConfiguration(const TzvString& aComponent, TzvBaseSettings& aSettings) override;
  TzvBaseComponentConfiguration* GetComponentConfiguration(const TzvString& aComponent) override;
  // Writes the file.
  void Save() override;
  void Flush() { Save(); }

  TzvMemIniFile& IniFile() { return fInifile; }

private:
  TzvMemIniFile fInifile;
};

class TzvINIComponentConfiguration : public TzvBaseComponentConfiguration {
public:
  TzvINIComponentConfiguration(TzvINIServerConfiguration* aServerConfiguration, const TzvString& aComponent);

  void SetValueStream(const TzvString& aName, TzvStream& aStream) override;
  void GetValueStream(const TzvString& aName, TzvStream& aStream) override;
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override;
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override;

  const TzvString& Component() const { return fComponent; }

private:
  bool IsPasswordSetting(const TzvString& aName) const;
  TzvINIServerConfiguration* fServerConfiguration;
  TzvString fComponent;
};
