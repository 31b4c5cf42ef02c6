// The BLOB, stream and auto-increment engine kinds.
//
// TzvBaseBlobEngine stores a table's BLOB values under 64-bit BLOB numbers, including BLOBs that only link to a BLOB
// of another table and BLOBs that stand for an external file. TzvBaseStreamEngine stores the numbered and named
// streams of a table file (the data dictionary is the named stream "DICT"); it is the engine the data file itself
// names, never the one a descriptor names. TzvBaseAutoIncEngine keeps a table's auto-increment counter.
//
// Constructor orders: BLOB (aDescriptor, aFiles, aTrans); stream (aDescriptor, aDataFile, aTrans); auto-increment
// (aDescriptor, aFiles, aTrans).
//
// External files of file BLOBs are names chosen by clients. They are confined to one folder, zvFileBlobFolder (set by
// the server engine from its setting "BlobFileFolder" only when that folder neither contains nor lies in a data
// folder); while it is empty every file BLOB is refused (15440). Absolute names, ".." parts, NUL bytes and names that
// reach outside the folder through a symbolic link are refused (15440); zvsrCheckFileBlobName is the shared check the
// concrete engines use before they accept a name in AddFileBlob.
#pragma once

#include <functional>

#include "zvsdTypes.h"
#include "zvsrSubEngine.h"

class TzvBaseBlobDescriptor;
class TzvBaseStreamDescriptor;
class TzvBaseAutoIncDescriptor;
class TzvStream;
class TzvStringList;

ZV_DECLARE_EXCEPTION(EzvBaseBlobEngineException, EzvBaseSubEngineException);
ZV_DECLARE_EXCEPTION(EzvStreamEngineException, EzvBaseSubEngineException);
ZV_DECLARE_EXCEPTION(EzvBaseAutoIncEngineException, EzvBaseSubEngineException);

// Following a link to BLOB aBlobNr of table aTableName (only the server engine can open the other table).
using TzvBlobLinkGetLength =
    std::function<TzvResult(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t& aLength)>;
using TzvBlobLinkRead = std::function<TzvResult(const TzvString& aTableName, TzvBlobNr aBlobNr, uint32_t aOffset,
                                                uint32_t aLen, TzvStream* aStream)>;

// The folder external BLOB files are confined to; empty (the default): file BLOBs are refused.
// Set by the server engine (TzvServerEngine::seApplyBlobFileFolder).
extern TzvString zvFileBlobFolder;

// 0 when a confining folder is set and aFileName can name a file inside it (not empty, relative, no ".." part, no
// NUL); else 15440. Symbolic links are checked when the file is opened.
TzvResult zvsrCheckFileBlobName(const TzvString& aFileName);

// ---- BLOB engines --------------------------------------------------------------------------------------------------

class TzvBaseBlobEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseBlobEngine* (*)(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                          TzvBaseTransaction* aTrans);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  // ID := diID, TableVersion := aFiles[0]'s version, the BLOB file := aFiles[bbdFileNumber] (ERangeError for an
  // empty list or a number outside it); every bit of the BLOB number mask set.
  TzvBaseBlobEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles, TzvBaseTransaction* aTrans);

  // nil for a nil descriptor; 15503 (BLOB) for an unregistered name.
  static TzvBaseBlobEngine* CreateEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                         TzvBaseTransaction* aTrans);
  static TzvBaseBlobEngine* CreateEngine(TzvBaseTableDescriptor* aDataDict, const TzvBlockAccessList& aFiles,
                                         TzvBaseTransaction* aTrans);
  static void CheckValidFromDescriptor(TzvBaseBlobDescriptor* aDescriptor);
  static void CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor);

  virtual void AddBlob(TzvBaseTransaction* aTrans, TzvBlobNr& aBlobNr) = 0;
  virtual void AddBlobLink(TzvBaseTransaction* aTrans, const TzvString& aTableName, TzvBlobNr aTableBlobNr,
                           TzvBlobNr& aBlobNr) = 0;
  virtual void AddFileBlob(TzvBaseTransaction* aTrans, const TzvString& aFileName, TzvBlobNr& aBlobNr) = 0;
  virtual void DeleteBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) = 0;
  virtual bool FreeBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) = 0;
  virtual TzvResult GetBlobLength(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr,
                                  const TzvBlobLinkGetLength& aLengthMethod, uint32_t& aLength) = 0;
  virtual bool IsFileBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aFileName) = 0;
  virtual bool IsBlobLink(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, TzvString& aSrcTableName,
                          TzvBlobNr& aSrcTableBlobNr) = 0;
  virtual TzvResult Read(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                         const TzvBlobLinkRead& aReadMethod, TzvStream* aStream) = 0;
  virtual void Truncate(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aLen) = 0;
  virtual void Write(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                     const void* aBlob) = 0;
  virtual void Rollback(TzvBaseTransaction* aTrans);
  virtual void IncBlobNr(TzvBlobNr& aBlobNr);

  // Appends up to aLen bytes from aOffset of the external file aFileName to aStream. 15440 when the name is refused
  // or the file cannot be opened (aStream unchanged), 15441 for a read failure, 15442 for a close failure.
  TzvResult ReadFileBlob(const TzvString& aFileName, uint32_t aOffset, uint32_t aLen, TzvStream* aStream);
  // The length of the external file (ERangeError at 4 GB or more); the same codes.
  TzvResult GetFileBlobLength(const TzvString& aFileName, uint32_t& aLength);

  TzvBlockAccess* BlobFile() const noexcept { return bbeBlobFile; }
  TzvBlobNr BlobNrMask() const noexcept { return bbeBlobNrMask; }

protected:
  // The folder external files are confined to, ending in '/'.
  TzvString FileBlobFolder() const;

  TzvBlockAccess* bbeBlobFile;
  TzvBlobNr bbeBlobNrMask;
};

// ---- stream engines ------------------------------------------------------------------------------------------------

class TzvBaseStreamEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseStreamEngine* (*)(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                            TzvBaseTransaction* aTrans);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  // ID := the descriptor's diID (0 without one), TableVersion := aDataFile's version.
  TzvBaseStreamEngine(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile, TzvBaseTransaction* aTrans);

  // The class registered under the data file's stream engine name, whatever the descriptor names (15503, stream).
  static TzvBaseStreamEngine* CreateEngine(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                           TzvBaseTransaction* aTrans);
  static TzvBaseStreamEngine* CreateEngine(TzvDataDictionary* aDictionary, TzvBlockAccess* aDataFile,
                                           TzvBaseTransaction* aTrans);
  static void CheckValidFromDescriptor(TzvBaseStreamDescriptor* aDescriptor);
  // Only the outermost table (a TzvDataDictionary) carries the stream descriptor that counts.
  static void CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor);

  // Binds the engine to a stream descriptor: ID := its diID.
  virtual void Initialize(TzvBaseStreamDescriptor* aDescriptor);
  void Initialize(TzvDataDictionary* aDictionary);

  virtual void DeleteStream(TzvBaseTransaction* aTrans, uint32_t aStreamNr) = 0;
  virtual void ReadStream(TzvBaseTransaction* aTrans, uint32_t aStreamNr, TzvStream* aStream) = 0;
  virtual void WriteStream(TzvBaseTransaction* aTrans, uint32_t& aStreamNr, TzvStream* aStream, bool aCreateNew,
                           const TzvBlockSignature& aStreamSig) = 0;
  virtual TzvResult GetNamedStreamList(TzvBaseTransaction* aTrans, TzvStringList& aStreams) = 0;
  virtual TzvResult GetNamedStreamCount(TzvBaseTransaction* aTrans, uint32_t& aCount) = 0;
  virtual TzvResult DeleteNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName) = 0;
  // Not 0 when the stream does not exist.
  virtual TzvResult ReadNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName, TzvStream* aStream) = 0;
  virtual TzvResult WriteNamedStream(TzvBaseTransaction* aTrans, const TzvString& aName, TzvStream* aStream) = 0;

  TzvBlockAccess* DataFile() const noexcept { return bseDataFile; }

protected:
  TzvBlockAccess* bseDataFile;
};

// ---- auto-increment engines ----------------------------------------------------------------------------------------

class TzvBaseAutoIncEngine : public TzvBaseSubEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  using TFactory = TzvBaseAutoIncEngine* (*)(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                             TzvBaseTransaction* aTrans);
  using TClassInfo = TzvSubEngineClassInfoT<TFactory>;

  // ID := diID, TableVersion := aFiles[0]'s version, the counter's file := aFiles[baidFileNumber] (ERangeError).
  TzvBaseAutoIncEngine(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                       TzvBaseTransaction* aTrans);

  // nil for a nil descriptor; 15503 (autoinc) for an unregistered name.
  static TzvBaseAutoIncEngine* CreateEngine(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                            TzvBaseTransaction* aTrans);
  static TzvBaseAutoIncEngine* CreateEngine(TzvBaseTableDescriptor* aDataDict, const TzvBlockAccessList& aFiles,
                                            TzvBaseTransaction* aTrans);
  static void CheckValidFromDescriptor(TzvBaseAutoIncDescriptor* aDescriptor);
  static void CheckValidFromTableDescriptor(TzvBaseTableDescriptor* aTableDescriptor);

  // Reports the stored value through aCurrentAutoInc (when given), advances it by the engine's step and returns the
  // new value.
  virtual uint32_t NextAutoIncValue(TzvBaseTransaction* aTrans, uint32_t* aCurrentAutoInc) = 0;
  virtual uint32_t ReadAutoIncValue(TzvBaseTransaction* aTrans) = 0;
  virtual void SetAutoIncValue(TzvBaseTransaction* aTrans, uint32_t aValue) = 0;

  TzvBlockAccess* DataFile() const noexcept { return baieDataFile; }

protected:
  TzvBlockAccess* baieDataFile;
};

extern TzvClassRegistry* gBlobEngineRegistry;
extern TzvClassRegistry* gStreamEngineRegistry;
extern TzvClassRegistry* gAutoIncEngineRegistry;
