#pragma once

// dynamic_cast for casts asked on every request about objects of a few classes (the engine's monitors and extenders
// are told of every object made: a cursor, its BLOB handler, the session ...). A cast that fails, or one that goes
// down a deep class graph, compares type names along the graph: several hundred instructions each, most of them for
// "no". The answer depends only on the object's most-derived type and on which of its parts the pointer names, so
// each thread keeps the last few answers per pair of classes asked: a repeat costs reading the type and the place of
// the whole object and a few compares.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <typeinfo>

// The number of dynamic types kept per thread and pair of classes; the fourth new type replaces the oldest.
inline constexpr unsigned zvcKeptCastWays = 4;

// aObject as T when its dynamic type is exactly T (the same type_info object, compared by address), else nil: no
// search of the class graph and nothing kept. For the common class of objects a cast is asked about most (a caller
// then asks zvKeptCast for the others). Only where S names a single, non-virtual part of T.
template <class T, class S> inline T* zvExactCast(S* aObject) noexcept {
  return aObject != nullptr && &typeid(*aObject) == &typeid(T) ? static_cast<T*>(aObject) : nullptr;
}

// The kept way of zvKeptCast for aObject of the dynamic type aType (out of line: the exact-class answer stays small).
template <class T, class S> [[gnu::noinline]] T* zvKeptCastKept(S* aObject, const std::type_info* aType) noexcept {
  struct TKept {
    const std::type_info* Type = nullptr;
    std::ptrdiff_t From = 0;   // the asked pointer's place in the whole object
    std::ptrdiff_t Offset = 0; // the T part's place in the whole object; PTRDIFF_MIN: no T reachable
  };
  thread_local TKept kept[zvcKeptCastWays];
  thread_local unsigned next = 0;
  const char* whole = static_cast<const char*>(dynamic_cast<const void*>(aObject));
  const std::ptrdiff_t from = reinterpret_cast<const char*>(aObject) - whole;
  for (const TKept& k : kept)
    if (k.Type == aType && k.From == from)
      return k.Offset == PTRDIFF_MIN ? nullptr : reinterpret_cast<T*>(const_cast<char*>(whole) + k.Offset);
  T* cast = dynamic_cast<T*>(aObject);
  TKept& slot = kept[next];
  next = (next + 1) % zvcKeptCastWays;
  slot.Type = aType;
  slot.From = from;
  slot.Offset = cast != nullptr ? reinterpret_cast<const char*>(cast) - whole : PTRDIFF_MIN;
  return cast;
}

// dynamic_cast<T*>(aObject) with the answer kept per thread (see above). Exact: a kept answer is used only for the
// same most-derived type and the same part of it, for which the language's cast always answers the same (the layout
// of a complete object is fixed by its type, as is whether T is reachable from that part and unambiguous). Not for
// an object still in its constructors or already in its destructors: there the dynamic type is the class whose
// constructor runs, and where that class has virtual bases their place differs from a complete object of that class.
template <class T, class S> inline T* zvKeptCast(S* aObject) noexcept {
  static_assert(std::is_polymorphic_v<S>, "zvKeptCast needs a polymorphic source class");
  if (aObject == nullptr) return nullptr;
  const std::type_info* type = &typeid(*aObject);
  // An object of exactly class T (the same type_info object: no name compared) asked from a base that names a
  // single, non-virtual part of it: that part's own cast, with nothing to keep.
  if constexpr (requires { static_cast<T*>(aObject); })
    if (type == &typeid(T)) return static_cast<T*>(aObject);
  return zvKeptCastKept<T>(aObject, type);
}
