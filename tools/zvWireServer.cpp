// zv_wire_server: a server engine on a data folder, the server command handler and a TCP/IPv4 transport listening on
// 127.0.0.1, for the wire tests that need what the server executable zvServer does not offer yet: users added with
// given rights at the start, and a process that ends when its port is taken.
//
//   zv_wire_server [--data DIR] [--system DIR] [--user NAME:PASSWORD:RIGHTS]... [--port N] [--insecure]
//                  [--road-table NAME] [--cached-road-table NAME] [--secured-key PHRASE]
//                  [--socket-folder DIR] [--computer-name NAME] [--https-port N --https-folder DIR [--wsd-port N]]
//                  [--shared-memory-folder DIR]
//
// With --shared-memory-folder the command handler is also served over shared memory (server name "wire", the TCP
// port, the Global scope in DIR), recorded in that folder's server directory.
//
// With --secured-key the TCP transport carries the Blowfish/RC4 tunnel instead of plain requests: TCP ->
// TzvSecuredCommandHandler -> listening TzvBlowfishRC4SecuredTransport (keyed with PHRASE) -> the server command
// handler, as the shipped server wires its tunnel.
//
// With --https-port the same command handler is also served by a listening HTTPS transport (server name "Main") on
// 127.0.0.1 and that port; the caller has made the certificate, its bindings and the trusted CA beforehand in the
// --https-folder (HTTP configuration in "http", certificate stores in "certs"). With --wsd-port the HTTPS transport
// also answers WS-Discovery probes (RespondToBroadcasts), its discovery endpoint redirected to 127.0.0.1 and that UDP
// port. --computer-name replaces the computer name everywhere (the process never looks its own name up then).
//
// DIR is the engine's data folder (databases are opened by paths inside it); without it a temporary folder is made
// and removed at the end. Port 0 (the default) lets the system choose. The engine runs with its secure option, as
// shipped, with a security monitor on a system database in the --system folder (without it a temporary folder, removed
// at the end): clients log in as stored users. The start that creates the users table writes the first password of
// "Administrator" to "initial-admin-password" in that folder and adds every --user (RIGHTS: any of "a" administrator,
// "r" read, "w" write; "-" none). With --insecure there is no monitor and a log-in opens a session without a user
// check. With --road-table the data
// folder gets, before any client is served, a table NAME of the storage road's shape (ID, Name, Amount; indices ByID
// and ByName) with a BLOB field "Body" added, unless the folder has one of that name already; --cached-road-table
// builds one more of that shape that clients may cache (its records carry reference numbers and LSNs). Once listening
// the program
// prints the port alone on a line of standard output, then serves until SIGTERM or SIGINT, stops everything in order
// and exits 0. The command handler and the transport are made by their registered class names, as the server will
// make them from its configuration.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "zvchCommandHandler.h"
#include "zvllBaseCompressor.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFmtBcd.h"
#include "zvseAllEngines.h"
#include "zvsrBufferManager.h"
#include "zvllBlowFishRC4.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrSecurityMonitorUser.h"
#include "zvsrServerDataDict.h"
#include "zvsrSystemStorage.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerLayer.h"
#include "zvsrServerSession.h"
#include "zvsrServerTransContext.h"
#include "zvStorageRoad.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvstMessages.h"
#include "zvtsBlowfishRC4SecuredTransport.h"
#include "zvthHttpConfigStore.h"
#include "zvthHttpTransport.h"
#include "zvthWinCryptUtils.h"
#include "zvtmSharedMemoryTransport.h"
#include "zvtnNamedPipeTransport.h"
#include "zvsrPasswordKeyWrap.h"
#include "zvtwWinsockTransport.h"
#include "platform/zvplLocalSocket.h"
#include "platform/http/zvplWSDiscovery.h"

namespace fs = std::filesystem;

namespace {

int zvWireServerUsage() {
  std::fprintf(stderr, "usage: zv_wire_server [--data DIR] [--system DIR] [--user NAME:PASSWORD:RIGHTS]... [--port N] "
                       "[--insecure] [--road-table NAME] [--cached-road-table NAME] [--secured-key PHRASE] "
                       "[--socket-folder DIR] [--computer-name NAME] [--https-port N --https-folder DIR "
                       "[--wsd-port N]] [--shared-memory-folder DIR]\n");
  return 2;
}

struct TzvWireServerOptions {
  std::string Data;
  uint16_t Port = 0;
  bool Secure = true;
  std::string RoadTable;
  std::string CachedRoadTable;
  std::string System;
  std::vector<std::string> Users;
  bool Secured = false;
  std::string SecuredKey;
  // Also listen on local sockets in this folder (server name "wire", the TCP port), answering discovery.
  std::string SocketFolder;
  std::string ComputerName;
  // Also serve HTTPS (server name "Main") on 127.0.0.1 and this port, with the HTTP configuration (its certificate
  // bindings) in <folder>/http and the certificate stores in <folder>/certs, both made by the caller.
  uint16_t HttpsPort = 0;
  std::string HttpsFolder;
  // The HTTPS transport publishes itself by WS-Discovery on 127.0.0.1 and this UDP port.
  uint16_t WsdPort = 0;
  // Also serve over shared memory in this folder (server name "wire", the TCP port).
  std::string SharedMemoryFolder;
};

bool zvWireServerParse(int argc, char** argv, TzvWireServerOptions& aOptions) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--insecure") {
      aOptions.Secure = false;
    } else if (args[i] == "--road-table" && i + 1 < args.size() && !args[i + 1].empty()) {
      aOptions.RoadTable = args[++i];
    } else if (args[i] == "--cached-road-table" && i + 1 < args.size() && !args[i + 1].empty()) {
      aOptions.CachedRoadTable = args[++i];
    } else if (args[i] == "--system" && i + 1 < args.size() && !args[i + 1].empty()) {
      aOptions.System = args[++i];
    } else if (args[i] == "--user" && i + 1 < args.size() && args[i + 1].find(':') != std::string::npos) {
      aOptions.Users.push_back(args[++i]);
    } else if (args[i] == "--secured-key" && i + 1 < args.size()) {
      aOptions.Secured = true;
      aOptions.SecuredKey = args[++i];
    } else if (args[i] == "--socket-folder" && i + 1 < args.size() && !args[i + 1].empty()) {
      aOptions.SocketFolder = args[++i];
    } else if (args[i] == "--shared-memory-folder" && i + 1 < args.size() && !args[i + 1].empty()) {
      aOptions.SharedMemoryFolder = args[++i];
    } else if (args[i] == "--computer-name" && i + 1 < args.size() && !args[i + 1].empty()) {
      aOptions.ComputerName = args[++i];
    } else if (args[i] == "--https-folder" && i + 1 < args.size() && !args[i + 1].empty()) {
      aOptions.HttpsFolder = args[++i];
    } else if (args[i] == "--https-port" && i + 1 < args.size()) {
      char* end = nullptr;
      const long port = std::strtol(args[++i].c_str(), &end, 10);
      if (end == nullptr || *end != 0 || port <= 0 || port > 65535) return false;
      aOptions.HttpsPort = static_cast<uint16_t>(port);
    } else if (args[i] == "--wsd-port" && i + 1 < args.size()) {
      char* end = nullptr;
      const long port = std::strtol(args[++i].c_str(), &end, 10);
      if (end == nullptr || *end != 0 || port <= 0 || port > 65535) return false;
      aOptions.WsdPort = static_cast<uint16_t>(port);
    } else if (args[i] == "--data" && i + 1 < args.size()) {
      aOptions.Data = args[++i];
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      const long port = std::strtol(args[++i].c_str(), &end, 10);
      if (end == nullptr || *end != 0 || port < 0 || port > 65535) return false;
      aOptions.Port = static_cast<uint16_t>(port);
    } else {
      return false;
    }
  }
  // The HTTPS port and its folder go together; discovery needs them.
  return (aOptions.HttpsPort == 0) == aOptions.HttpsFolder.empty() && (aOptions.WsdPort == 0 || aOptions.HttpsPort != 0);
}

// The temporary data folder when none was named: removed when the program ends.
struct TzvWireServerTempFolder {
  std::string Path;
  ~TzvWireServerTempFolder() {
    if (Path.empty()) return;
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
};

// The stop signals write one byte into this pipe (a handler may run on any thread: threads started before main, by
// static initialisers, have the default mask); main waits for it.
int gzvWireServerStopPipe[2] = {-1, -1};

void zvWireServerOnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(gzvWireServerStopPipe[1], &byte, 1);
  errno = saved;
}

bool zvWireServerInstallStopHandler() {
  if (pipe2(gzvWireServerStopPipe, O_CLOEXEC) != 0) return false;
  struct sigaction action {};
  action.sa_handler = zvWireServerOnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

void zvWireServerWaitForStop() {
  char byte = 0;
  while (read(gzvWireServerStopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// A component of a registered class, made by its class name as the server makes its transports and handlers from
// its configuration.
template <class T> T* zvWireServerCreate(const TzvString& aClassName) {
  TzvClassRef cls = TzvRegisterableComponent::FindRegisteredClass(aClassName);
  TzvObject* object = cls != nullptr ? cls->CreateInstance(nullptr) : nullptr;
  T* component = dynamic_cast<T*>(object);
  if (component == nullptr) {
    if (object != nullptr) object->Free();
    throw std::runtime_error("the class " + zvStringToUtf8(aClassName) + " is not registered");
  }
  return component;
}

// Builds the road's table with its BLOB field in the data folder unless it exists, through a session of its own
// that ends before clients are served. Throws on failure.
void zvWireServerBuildRoadTable(TzvServerEngine* aEngine, const TzvString& aDataPath, const TzvString& aTable,
                                bool aCacheable) {
  constexpr uint32_t cTimeout = 10000;
  auto* session = zvCreateServerObject<TzvServerSession>(aEngine, cTimeout, TzvString(u"wire"), TzvString(),
                                                         TzvString(u"localhost"), 47500);
  auto check = [&](const char* aWhat, TzvResult aResult) {
    if (aResult == 0) return;
    session->Free();
    throw std::runtime_error(std::string(aWhat) + " failed with " + std::to_string(aResult));
  };
  TzvAbstractTransContext* context = nullptr;
  check("creating a transaction context", session->TransContextCreate(context, cTimeout));
  TzvAbstractDatabase* database = nullptr;
  check("opening the data folder",
        session->DatabaseOpen(database, u"Path", aDataPath, static_cast<TzvServerTransContext*>(context),
                              TzvOpenMode::omReadWrite, TzvShareMode::smShared, cTimeout));
  auto* db = static_cast<TzvServerDatabase*>(database);
  bool exists = false;
  check("looking for the table", db->TableExists(aTable, TzvString(), exists, false));
  if (!exists) {
    auto dict = TzvStorageRoad::NewDictionary();
    dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    blobs->SetBlobEngine(u"sw5zCbqklxo");
    blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
    if (aCacheable) dict->MakeCacheable(true);
    check("building the table",
          db->TableBuild(false, aTable, TzvString(), dict.get(), TzvTableScope::tsPersistent, false));
  }
  // The session frees its database and transaction context.
  session->Free();
}

// Adds the --user entries through the first administrator (only on the start that made it).
void zvWireServerAddUsers(TzvSecurityMonitor* aMonitor, const TzvString& aFirstPassword,
                          const std::vector<std::string>& aUsers) {
  if (aUsers.empty() || aFirstPassword.empty()) return;
  TzvRef<IzvLoggedInAdministrator31000> admin =
      zvQueryInterface<IzvLoggedInAdministrator31000>(aMonitor->LogIn(u"Administrator", aFirstPassword));
  if (!admin) throw std::runtime_error("the first administrator did not log in");
  for (const std::string& entry : aUsers) {
    const size_t first = entry.find(':');
    const size_t last = entry.rfind(':');
    if (first == std::string::npos || last == first) throw std::runtime_error("--user wants NAME:PASSWORD:RIGHTS");
    const std::string rights = entry.substr(last + 1);
    admin->AddUser(zvUtf8ToString(entry.substr(0, first)), zvUtf8ToString(entry.substr(first + 1, last - first - 1)),
                   rights.find('a') != std::string::npos, rights.find('r') != std::string::npos,
                   rights.find('w') != std::string::npos);
  }
}

int zvWireServerRun(const TzvWireServerOptions& aOptions) {
  if (!aOptions.ComputerName.empty()) zvplSetComputerName(aOptions.ComputerName);
  TzvWireServerTempFolder temp;
  TzvWireServerTempFolder systemTemp;
  std::string data = aOptions.Data;
  if (data.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvWireServerXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("zv_wire_server: mkdtemp");
      return 1;
    }
    temp.Path = pattern;
    data = pattern;
  }
  data = fs::absolute(data).lexically_normal().string();
  if (!fs::is_directory(data)) {
    std::fprintf(stderr, "zv_wire_server: not a folder: %s\n", data.c_str());
    return 1;
  }
  const TzvString dataPath = zvUtf8ToString(data);
  std::string system = aOptions.System;
  if (aOptions.Secure && system.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/zvWireSystemXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("zv_wire_server: mkdtemp");
      return 1;
    }
    systemTemp.Path = pattern;
    system = pattern;
  }
  if (!system.empty()) zvSetSystemDatabaseFolder(zvUtf8ToString(fs::absolute(system).lexically_normal().string()));

  auto* engine = new TzvServerEngine(nullptr);
  engine->SetMaxRAM(64);
  engine->SetTempStoreSize(0);
  engine->SetTempStorePath(dataPath);
  engine->SetDataFolders(dataPath);
  TzvServerEngineOptions options = engine->Options();
  if (aOptions.Secure)
    options.Include(TzvServerEngineOption::seoIsSecure);
  else
    options.Exclude(TzvServerEngineOption::seoIsSecure);
  engine->SetOptions(options);
  TzvServerCommandHandler* handler = nullptr;
  TzvIPv4Transport* transport = nullptr;
  try {
    handler = zvWireServerCreate<TzvServerCommandHandler>(u"TzvServerCommandHandler");
    transport = zvWireServerCreate<TzvIPv4Transport>(u"TzvIPv4Transport");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_wire_server: %s\n", e.what());
    if (handler != nullptr) handler->Free();
    engine->Free();
    return 1;
  }
  handler->SetServerEngine(engine);
  // Secure: the monitor decides every log-in; starting the engine starts it.
  TzvSecurityMonitor* monitor = nullptr;
  TzvString firstPassword;
  if (aOptions.Secure) {
    // A test server: its log-ins go without the product's work factor on password wraps.
    zvSetPasswordWrapIterations(1000);
    monitor = new TzvSecurityMonitor(nullptr);
    monitor->SetName(u"Users");
    monitor->OnFirstAdministrator = [&](TzvSecurityMonitor*, const TzvString& aPassword) { firstPassword = aPassword; };
    monitor->SetServerEngine(engine);
  }
  transport->SetMode(TzvTransportMode::zvtmListen);
  transport->SetServerName(u"wire");
  transport->SetPort(aOptions.Port);
  TzvStringList addresses;
  addresses.Add(u"127.0.0.1");
  transport->SetListenAddresses(addresses);
  TzvBlowfishRC4SecuredTransport* secured = nullptr;
  TzvSecuredCommandHandler* tunnel = nullptr;
  if (aOptions.Secured) {
    secured = zvWireServerCreate<TzvBlowfishRC4SecuredTransport>(u"TzvBlowfishRC4SecuredTransport");
    tunnel = zvWireServerCreate<TzvSecuredCommandHandler>(u"TzvSecuredCommandHandler");
    secured->SetMode(TzvTransportMode::zvtmListen);
    secured->SetKey(aOptions.SecuredKey);
    secured->SetCommandHandler(handler);
    tunnel->SetAllowWeakKey(true); // the wire tests' clients log in with the built-in service password
    tunnel->SetSecuredTransport(secured);
    transport->SetCommandHandler(tunnel);
  } else {
    transport->SetCommandHandler(handler);
  }

  TzvNamedPipeTransport* pipes = nullptr;
  TzvSharedMemoryTransport* shared = nullptr;
  TzvHttpTransport* https = nullptr;
  int code = 0;
  try {
    if (secured != nullptr) secured->SetActive(true);
    transport->SetActive(true);
    const std::vector<uint16_t> ports = transport->ListeningPorts();
    if (!aOptions.SocketFolder.empty() && ports.size() == 1) {
      pipes = zvWireServerCreate<TzvNamedPipeTransport>(u"TzvNamedPipeTransport");
      pipes->SetMode(TzvTransportMode::zvtmListen);
      pipes->SetServerName(u"wire");
      pipes->SetPort(ports[0]);
      pipes->SetSocketFolder(aOptions.SocketFolder);
      pipes->SetRespondToBroadcasts(true);
      pipes->SetCommandHandler(handler);
      pipes->SetActive(true);
    }
    if (!aOptions.SharedMemoryFolder.empty() && ports.size() == 1) {
      shared = zvWireServerCreate<TzvSharedMemoryTransport>(u"TzvSharedMemoryTransport");
      shared->SetMode(TzvTransportMode::zvtmListen);
      shared->SetServerName(u"wire");
      shared->SetPort(ports[0]);
      shared->SetSocketFolder(aOptions.SharedMemoryFolder);
      shared->SetRespondToBroadcasts(true);
      shared->SetCommandHandler(handler);
      shared->SetActive(true);
    }
    if (aOptions.HttpsPort != 0) {
      const std::string folder = fs::absolute(aOptions.HttpsFolder).lexically_normal().string();
      zvHttpSetConfigFolder(folder + "/http");
      zvCertSetRoot(folder + "/certs");
      https = new TzvHttpTransport();
      https->SetMode(TzvTransportMode::zvtmListen);
      https->SetServerName(u"Main");
      https->SetPort(aOptions.HttpsPort);
      https->SetListenAddresses(addresses);
      https->SetCommandHandler(handler);
      if (aOptions.WsdPort != 0) {
        zvplWsdSetEndpoint("127.0.0.1", aOptions.WsdPort);
        https->SetRespondToBroadcasts(true);
      }
      https->SetActive(true);
    }
    if (transport->State() != TzvState::zvsStarted || engine->State() != TzvState::zvsStarted || ports.size() != 1 ||
        ports[0] == 0 || (pipes != nullptr && pipes->State() != TzvState::zvsStarted) ||
        (shared != nullptr && shared->State() != TzvState::zvsStarted) ||
        (https != nullptr && https->State() != TzvState::zvsStarted)) {
      std::fprintf(stderr, "zv_wire_server: the transport did not start listening\n");
      code = 1;
    } else {
      if (monitor != nullptr) zvWireServerAddUsers(monitor, firstPassword, aOptions.Users);
      zvSecurityWipeString(firstPassword);
      if (!aOptions.RoadTable.empty())
        zvWireServerBuildRoadTable(engine, dataPath, zvUtf8ToString(aOptions.RoadTable), false);
      if (!aOptions.CachedRoadTable.empty())
        zvWireServerBuildRoadTable(engine, dataPath, zvUtf8ToString(aOptions.CachedRoadTable), true);
      std::printf("%u\n", unsigned(ports[0]));
      std::fflush(stdout);
      zvWireServerWaitForStop();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_wire_server: %s\n", e.what());
    code = 1;
  }
  // Stops in the order of the dependencies: the transport (its connections and sessions end), the command handler,
  // the engine.
  try {
    if (https != nullptr) {
      https->SetActive(false);
      https->Free();
    }
    if (pipes != nullptr) {
      pipes->SetActive(false);
      pipes->Free();
    }
    if (shared != nullptr) {
      shared->SetActive(false);
      shared->Free();
    }
    transport->SetActive(false);
    transport->Free();
    if (tunnel != nullptr) tunnel->Free();
    if (secured != nullptr) {
      secured->SetActive(false);
      secured->Free();
    }
    handler->SetActive(false);
    handler->Free();
    engine->SetActive(false);
    if (monitor != nullptr) {
      monitor->SetActive(false);
      monitor->SetServerEngine(nullptr);
      monitor->Free();
    }
    engine->Free();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_wire_server: while stopping: %s\n", e.what());
    code = 1;
  }
  return code;
}

} // namespace

int main(int argc, char** argv) {
  TzvWireServerOptions options;
  if (!zvWireServerParse(argc, argv, options)) return zvWireServerUsage();
  if (!zvWireServerInstallStopHandler()) {
    std::perror("zv_wire_server: stop signals");
    return 1;
  }
  int code = 1;
  try {
    zvStorageStart();
    zvsdFmtBcdInitialize();
    zvllRegisterCompressors();
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    // The converters and the restructure descriptions, which restructure requests read, as the server registers them.
    zvsdRegisterFieldMappers();
    zvllRegisterBlowFishRC4();
    // The referential-integrity engines: the users table declares cascade deletes of a user's rights rows.
    zvsrServerLayerStart();
    zvSystemStorageStart();
    zvstMessagesStart();
    TzvServerCommandHandler::RegisterClasses();
    TzvWinsockTransport::RegisterClasses();
    TzvSecuredCommandHandler::RegisterClasses();
    TzvBlowfishRC4SecuredTransport::RegisterClasses();
    TzvNamedPipeTransport::RegisterClasses();
    TzvSharedMemoryTransport::RegisterClasses();
    code = zvWireServerRun(options);
    TzvSharedMemoryTransport::UnregisterClasses();
    TzvNamedPipeTransport::UnregisterClasses();
    TzvBlowfishRC4SecuredTransport::UnregisterClasses();
    TzvSecuredCommandHandler::UnregisterClasses();
    TzvWinsockTransport::UnregisterClasses();
    TzvServerCommandHandler::UnregisterClasses();
    zvstMessagesStop();
    zvSystemStorageStop();
    zvsrServerLayerStop();
    zvllUnregisterBlowFishRC4();
    zvsdUnregisterFieldMappers();
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
    zvllUnregisterCompressors();
    zvStorageStop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_wire_server: %s\n", e.what());
    return 1;
  }
  return code;
}
