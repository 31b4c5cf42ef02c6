/*
 * Defines the filter's class info, without a create function: it is abstract.
 */
#include "zvtwConnectionFilter.h"

ZV_DEFINE_CLASSINFO(TzvBaseConnectionFilter, TzvComponentClassInfo,
                    (u"TzvBaseConnectionFilter", &TzvStateComponent::zvClassInfo, nullptr, nullptr));
