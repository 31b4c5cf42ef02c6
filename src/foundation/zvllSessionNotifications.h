// Session notifications: objects that live beside a client session learn when the session goes away.
//
// A session offers IzvSessionNotifications (the registry TzvSessionNotifications, aggregated into the session);
// anyone registers an IzvSessionNotifier and gets a TzvNotifierID back, with which it unregisters later. The
// registry tells its notifiers in registration order when the session ends (Disconnected), each outside the list
// lock, so a notifier may unregister others meanwhile.
//
// Ids: a TzvNotifierID keeps the 16-byte GUID layout but holds handles, never addresses: D1 is the registry's
// handle, D2 (low half) and D3 (high half) the item's handle, D4[0..3] the item's creation tick and D4[4..7] the
// exclusive-or of the three, all little-endian. RemoveNotifier validates an id through the handle tables, so a
// stale, foreign or forged id is ignored without touching memory it does not own.
//
// TzvSessionNotifierIsolator stands between a session and an owner that also references the session: the session's
// registry holds the isolator, the isolator holds the registry and only a weak reference to the owner, and either
// side (session end: Disconnected; owner end: Detach) can finish the relation first.
//
// The registry and item handle tables live for the whole process (never destroyed), so a registry freed during exit,
// after other statics are gone, still finds them. The tick count (zvllTickCount.h) is included here for older callers.
#pragma once

#include <cstdint>

#include "zvllHandleTable.h"
#include "zvllSync.h"
#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvllTypes.h"

// ---- interfaces ----------------------------------------------------------------------------------------------------

class IzvSessionNotifier : public virtual IzvInterface {
public:
  // The session is gone.
  virtual void Disconnected() = 0;
};

// A registration: the GUID layout, holding handles (see above). The null GUID stands for no registration.
using TzvNotifierID = TzvGuid;

class IzvSessionNotifications : public virtual IzvInterface {
public:
  virtual TzvNotifierID AddNotifier(IzvSessionNotifier* aNotifier) = 0;
  virtual void RemoveNotifier(const TzvNotifierID& aID) = 0;
};

class IzvSessionNotifierIsolator : public virtual IzvSessionNotifier {
public:
  // The owner ends the relation; it is never called afterwards.
  virtual void Detach() = 0;
};

// ---- the registry --------------------------------------------------------------------------------------------------

class TzvSessionNotifications;

// One registration (a plain object of the registry).
class TzvSessionNotifierItem : public TzvObject {
public:
  TzvSessionNotifierItem(TzvSessionNotifications* aParent, IzvSessionNotifier* aNotifier, uint32_t aTickCount);
  // Releases the notifier reference (an exception from it is ignored).
  ~TzvSessionNotifierItem() override;

  uint32_t sniTickCount; // creation tick; 0 once the item is being removed
  TzvSessionNotifications* sniParent;
  TzvRef<IzvSessionNotifier> sniNotifier;
  TzvSessionNotifierItem* sniPrev = nullptr;
  TzvSessionNotifierItem* sniNext = nullptr;
  TzvHandle sniHandle = 0; // the item's handle while it is registered
};

// The registry of one session. Its reference counting is the controlling session's when one is given.
class TzvSessionNotifications : public TzvAggregatableObject, public IzvSessionNotifications {
public:
  explicit TzvSessionNotifications(IzvInterface* aController = nullptr);
  // Tells the notifiers that are still registered (Disconnected).
  ~TzvSessionNotifications() override;

  // Nil registers nothing and answers the null id.
  TzvNotifierID AddNotifier(IzvSessionNotifier* aNotifier) override;
  // Frees the registration of a valid id of this registry; any other id is ignored.
  void RemoveNotifier(const TzvNotifierID& aID) override;
  // Takes one registration after the other from the head, tells its notifier (outside the list lock; exceptions
  // are ignored) and frees it.
  void Disconnected();

  // Number of registrations (diagnostics and tests).
  int32_t Count();

private:
  void Unlink(TzvSessionNotifierItem* aItem) noexcept;
  TzvPadlock* Lock();

  TzvPadlock* snPadlock = nullptr; // created on first use, fast form
  TzvSessionNotifierItem* snHead = nullptr;
  TzvSessionNotifierItem* snTail = nullptr;
  int32_t snCount = 0;
  TzvHandle snHandle;
};

// ---- the isolator --------------------------------------------------------------------------------------------------

class TzvSessionNotifierIsolator : public TzvInterfacedObject, public IzvSessionNotifierIsolator {
public:
  // Keeps aOwner without counting it and registers itself with aSessionNotifications (nil: no registration).
  TzvSessionNotifierIsolator(IzvSessionNotifier* aOwner, IzvSessionNotifications* aSessionNotifications);
  ~TzvSessionNotifierIsolator() override;

  // From the session's registry: forgets owner and registry, then tells the owner.
  void Disconnected() override;
  // From the owner: forgets owner and registry and unregisters.
  void Detach() override;

  const TzvNotifierID& NotifierID() const noexcept { return sniNotifierID; }

private:
  TzvPadlock* Lock();

  IzvSessionNotifier* sniOwner;
  TzvRef<IzvSessionNotifications> sniSessionNotifications;
  TzvNotifierID sniNotifierID{};
  TzvPadlock* sniPadlock = nullptr; // created on first use
};
