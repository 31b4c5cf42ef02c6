#pragma once
// What the restructure and the recover task do alike: running the container as the task's work, freeing the cursors
// of a node and the task's private databases, wiping the password the task keeps, and adding a run's counts to the
// totals the task reports.

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "zvllSysUtils.h"

class TzvServerDatabase;
class TzvServerTableCursor;
class TzvServerTaskInfo;

// Runs aBody as aTask's work: the task is executing and signalled started first, and marked finished and no longer
// executing at the end, whether aBody returns or raises.
void zvsrExecuteTaskBody(TzvServerTaskInfo& aTask, const std::function<void()>& aBody);

// Overwrites the text before clearing it.
void zvsrWipeTaskSecret(TzvString& aSecret) noexcept;
// Frees each cursor still held (what Free raises is dropped) and clears its pointer.
void zvsrFreeTaskCursors(std::initializer_list<TzvServerTableCursor**> aCursors) noexcept;
// Frees the target and the source database (one database serving both: once) and clears both pointers.
void zvsrFreeTaskDatabases(TzvServerDatabase*& aSource, TzvServerDatabase*& aTarget) noexcept;
// aBaseRead/aBaseWritten (the earlier runs) plus this run's aRead/aWritten into aTotalRead/aTotalWritten; a total
// past 32 bits raises zvrcInvalidParameter with aMessage and leaves the totals as they were.
void zvsrAddTaskTotals(uint32_t aBaseRead, uint32_t aBaseWritten, uint32_t aRead, uint32_t aWritten,
                       const char16_t* aMessage, uint32_t& aTotalRead, uint32_t& aTotalWritten);
