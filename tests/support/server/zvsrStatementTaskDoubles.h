// Doubles of a statement and of a task info for the tests of the layers above the engine: the engine allocates no
// statements (that needs the SQL layer) and starts no tasks yet, so a test creates these on a real session or a real
// database and reaches them through their IDs like any engine object.
//
// The statement records every call (type, text, parameters, open mode) and writes a reply stream of its own, so a
// test sees that the handler sends the stream back unchanged. The task info answers a status the test sets.
#pragma once

#include <atomic>
#include <mutex>

#include "zvllStreams.h"
#include "zvsdStatement.h"

class TzvTestStatement : public TzvAbstractStatement {
public:
  using TzvAbstractStatement::TzvAbstractStatement;

  TzvResult Prepare(TzvStatementType aStatementType, const TzvString& aQueryText, TzvStream* aStream) override {
    std::lock_guard lock(fLock);
    ++Prepares;
    LastType = aStatementType;
    LastText = aQueryText;
    WriteReply(aStream, u"prepare");
    return Result;
  }
  TzvResult Exec(TzvAbstractCursor*& aCursor, TzvOpenMode aOpenMode, TzvStream* aStream) override {
    std::lock_guard lock(fLock);
    aCursor = nullptr;
    ++Execs;
    LastOpenMode = aOpenMode;
    WriteReply(aStream, u"exec");
    return Result;
  }
  TzvResult SetParams(const TzvSqlParamList& aParams, TzvStream* aStream) override {
    std::lock_guard lock(fLock);
    ++SetParamsCalls;
    LastParams = aParams;
    WriteReply(aStream, u"setparams");
    return Result;
  }
  // Fills each parameter's value from OutputValues (by position) and writes its own stream, which the handler
  // replaces on success.
  TzvResult GetParams(const TzvSqlParamList& aParams, TzvStream* aStream) override {
    std::lock_guard lock(fLock);
    auto& params = const_cast<TzvSqlParamList&>(aParams);
    for (size_t i = 0; i < params.size() && i < OutputValues.size(); ++i)
      params[i].piData = OutputValues[i];
    LastParams = aParams;
    WriteReply(aStream, u"getparams");
    return Result;
  }

  // --- controls and what was seen ---
  TzvResult Result = 0;
  std::vector<TzvBytes> OutputValues;
  int32_t Prepares = 0;
  int32_t Execs = 0;
  int32_t SetParamsCalls = 0;
  TzvStatementType LastType = TzvStatementType::stQuery;
  TzvString LastText;
  TzvOpenMode LastOpenMode = TzvOpenMode::omNone;
  TzvSqlParamList LastParams;

  // The stream every operation writes: one string naming the operation.
  static std::vector<uint8_t> ReplyBytes(const TzvString& aWhat) {
    TzvMemoryStream s;
    WriteReply(&s, aWhat);
    const auto* p = static_cast<const uint8_t*>(s.Memory());
    return std::vector<uint8_t>(p, p + s.Size());
  }

private:
  static void WriteReply(TzvStream* aStream, const TzvString& aWhat) {
    if (aStream == nullptr) return;
    TzvWriter w(*aStream);
    w.WriteString(aWhat);
    w.FlushBuffer();
  }
  std::mutex fLock;
};

class TzvTestTaskInfo : public TzvAbstractTaskInfo {
public:
  using TzvAbstractTaskInfo::TzvAbstractTaskInfo;

  TzvResult GetStatus(bool& aCompleted, TzvTaskStatus& aStatus) override {
    std::lock_guard lock(fLock);
    aCompleted = Status.tsFinished;
    aStatus = Status;
    return Result;
  }
  TzvResult Cancel() override {
    Cancels.fetch_add(1);
    return 0;
  }

  TzvResult Result = 0;
  TzvTaskStatus Status;
  std::atomic<int32_t> Cancels{0};

private:
  std::mutex fLock;
};
