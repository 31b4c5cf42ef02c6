// The start and end call of the table storage engines.
//
// zvseRegisterAllEngines runs the registration pair of every engine unit in a fixed order (header formats, stream,
// auto-increment, static records, the block heap, the cached heap, the segmented and simple BLOB engines, record
// compression, variable and versioned records, indices, the static-key B*-tree index engine, journals, the full-text
// table and cursor engines); zvseUnregisterAllEngines runs
// their ends in the reverse order. Both are counted: only the first start registers and only the last end removes.
// Call them after zvStorageStart, which registers the engine kinds and the "Null" record compression. A unit that
// fails to register makes the start undo the units before it and raise.
//
// Registrations are explicit calls: a static registering object inside a static library is dropped by the linker.
// Later engine units add their pair to the table in zvseAllEngines.cpp.
#pragma once

#include <atomic>

void zvseRegisterAllEngines();
void zvseUnregisterAllEngines();

// The rule for process-wide default classes (journal, temporary storage, sort engine): a unit sets the default only
// while it is empty, and clears it at the end only while it still holds the unit's own class. Both answer whether
// they changed the variable.
template <class T> bool zvseSetDefaultClass(std::atomic<T*>& aDefault, T* aClass) noexcept {
  T* expected = nullptr;
  return aDefault.compare_exchange_strong(expected, aClass);
}
template <class T> bool zvseClearDefaultClass(std::atomic<T*>& aDefault, T* aClass) noexcept {
  T* expected = aClass;
  return aDefault.compare_exchange_strong(expected, nullptr);
}
