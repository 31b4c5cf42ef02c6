// The managed-code host over the Mono embedding runtime: the runtime library is opened from a configured absolute
// path (zvplLoadLibrary; never from the search path) when the first domain is asked for, and started once for the
// process on a thread of its own that stays parked while the process lives (the runtime cannot be stopped and started
// again in one process).
//
// Assemblies reference the interop assembly "Zorvane.UDFInterface" (the managed contract, built from our C# source);
// the host loads it from its configured path into every domain before any assembly of that domain, so an assembly
// folder needs no copy of it. Its default place is beside the executable.
//
// Threads: a thread that calls managed code is attached to the runtime on its first call and detached when it ends.
// The runtime's collector stops attached threads with signals (SIGPWR, SIGXCPU), so they must not be blocked on
// such threads; the runtime is started with signal chaining, so a fault outside managed code still reaches the fault
// handler that was installed before it (zvplInstallFaultHandlers), while a null dereference in managed code becomes a
// managed exception.
//
// Arguments: an integer that fits 32 bits goes as System.Int32, a larger one as System.Int64; doubles, Booleans,
// text (System.String), byte arrays and DateTime (from ticks, kind unspecified) as themselves; NULL as null.
// Results: any integral type (a UInt64 above the 64-bit signed range becomes a double), Single, Double, Decimal (as a
// double), Boolean, Char and String (as text), byte[], DateTime (its ticks), null and DBNull (as NULL); any other
// type gives zvplClrInvalidArg.
#pragma once

#include "zvplClrHost.h"

#include <memory>
#include <string>

// True when this build embeds the Mono runtime (ZV_WITH_MONO); a build without it answers the no-host.
bool zvplMonoHostBuilt();
// The runtime library the build found (the package's own file; empty when built without Mono).
std::string zvplMonoDefaultLibraryPath();
// The interop assembly beside the running executable.
std::string zvplMonoDefaultInteropPath();

// The Mono host with the runtime library at aLibraryPath and the interop assembly at aInteropAssemblyPath (both
// absolute). Creating it starts nothing. A build without Mono answers the no-host.
std::shared_ptr<IzvClrHost> zvplCreateMonoClrHost(const std::string& aLibraryPath,
                                                  const std::string& aInteropAssemblyPath);
