// SQL cursor filters: a client filters a cursor's records by an SQL condition written as text. The descriptor
// carries the text (stream: format byte, 1 for 8-bit text in the system code page and 2 for UTF-16, then a signed
// 32-bit character count and the characters); the engine made from it compiles the text once into a filter
// statement of the class the statement core installs, and asks it for every record buffer whether the record passes.
//
// A process without the statement core has no statement class: creating an engine fails with 12289.
#pragma once

#include <cstdint>

#include "zvsdFilterEngine.h"

class TzvLocaleDescriptor;

ZV_DECLARE_EXCEPTION(EzvSqlFilterDescriptorException, EzvBaseFilterDescriptorException);
ZV_DECLARE_EXCEPTION(EzvSqlFilterEngineException, EzvBaseFilterEngineException);

class TzvSqlFilterDescriptor : public TzvBaseSqlFilterDescriptor {
public:
  ZV_CLASSINFO(TzvFilterDescriptorClassInfo)
  explicit TzvSqlFilterDescriptor(TzvString aExpression = {}) : bsfdExpression(std::move(aExpression)) {}

  // Reads the body after the class name; a malformed body raises EzvSqlFilterDescriptorException 15498 before any
  // text is allocated.
  static TzvBaseFilterDescriptor* CreateFromStreamData(TzvStream& aStream);
  // The envelope and the UTF-16 body (the version does not change the layout); 0.
  TzvResult WriteToStream(TzvStream& aStream, int32_t aVersion) override;

  TzvString bsfdExpression;
};

// The compiled condition of one filter, evaluated against one record buffer at a time.
class TzvBaseSqlFilterStatement : public TzvObject {
public:
  // The base keeps the fields source and leaves the text to the concrete class.
  TzvBaseSqlFilterStatement(IzvFieldsSource* aFieldsSource, const TzvString& aSqlText);
  ~TzvBaseSqlFilterStatement() override = default;

  // True when the record passes. An evaluation error rejects the record; a cancelled request and a lack of memory
  // end the scan (they propagate).
  bool MatchesBuffer(const void* aBuffer);
  // The field number of a column name, its type, size, decimals and locale; negative when the name is no field or
  // names a BLOB field of a source without BLOB support.
  int32_t ResolveColumn(const TzvString& aName, TzvFieldType& aType, int32_t& aSize, int32_t& aDecimals,
                        TzvLocaleDescriptor*& aLocale);
  // The field's value in the record under test; NULL between tests.
  TzvVariant GetColumnValue(int32_t aField);

protected:
  // The condition's value for bsfsBuffer: true passes.
  virtual bool DoMatchesBuffer() = 0;

  IzvFieldsSource* bsfsFieldsSource;
  const void* bsfsBuffer = nullptr;
};

// The statement class the statement core installs at start-up (nil until then, and again after its stop).
using TzvSqlFilterStatementFactory = TzvBaseSqlFilterStatement* (*)(IzvFieldsSource* aFieldsSource,
                                                                  const TzvString& aSqlText);
TzvSqlFilterStatementFactory& SqlFilterStatementClass() noexcept;

class TzvSqlFilterEngine : public TzvBaseSqlFilterEngine {
public:
  ZV_CLASSINFO(TzvFilterEngineClassInfo)
  // aDescriptor must be a TzvSqlFilterDescriptor; without a statement class raises 12289.
  TzvSqlFilterEngine(TzvBaseFilterDescriptor* aDescriptor, IzvFieldsSource* aFieldsSource);
  ~TzvSqlFilterEngine() override;

  // Adds "Expression".
  void WriteInfo(IzvExceptionDataContainer* aContainer) override;
  TzvBaseFilterDescriptor* CreateDescriptor() override;
  // An inactive filter and a nil buffer pass.
  bool MatchesBuffer(const void* aBuffer) override;

  TzvString sfeExpression;
  TzvBaseSqlFilterStatement* sfeStatement = nullptr; // owned
};

// Registers the descriptor and the engine class with the filter registries (again after an unregistration) and
// takes them out.
void zvsqlRegisterFilters();
void zvsqlUnregisterFilters();
