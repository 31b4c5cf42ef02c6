// Small sets over enumerations, as the security-descriptor vocabularies and the binding kinds use them: the
// foundation's enumeration set over 64 bits, bit n standing for the value n.
#pragma once

#include "zvllEnumSet.h"

template <class E> using TzvEnumSet64 = TzvEnumSet<E, uint64_t>;
