// Estimates of the number of entries between two positions of a B*-tree from their two root-to-leaf descents,
// written once for every B*-tree engine. Nothing beyond the two descents is read.
#pragma once

#include <cmath>

#include "zvseBstarInsert.h"
#include "zvseBstarStep.h"

// One level of a descent: the node, its window and the slot the search answered there.
struct TzvBstarStep {
  TzvBlockNumber Block = 0;
  int32_t First = 0;
  int32_t Count = 0;
  int32_t Slot = 0;
};

// Records the descent to the entry aSource and aRefNr name (the RefNr takes part where entries are made unique by
// it) into aSteps (level 0 the root) and answers the leaf's level; -1 for an empty index.
template <class TReader, class TSource>
int32_t zvBstarBuildSteps(TReader& aReader, const TzvBstarLayout& aLayout, const TSource& aSource, TzvRefNr aRefNr,
                          TzvBstarStep (&aSteps)[zvcMaxBstarDepth]) {
  if (aReader.Root() < 0) return -1;
  const TzvNodeSearchMode mode = aLayout.AddKeyRefs ? TzvNodeSearchMode::nsmWithRefNr : TzvNodeSearchMode::nsmExact;
  TzvBlockNumber n = static_cast<TzvBlockNumber>(aReader.Root());
  for (int32_t depth = 0;; ++depth) {
    if (depth >= zvcMaxBstarDepth) throw ERangeError(u"Index tree deeper than 32 levels");
    const uint8_t* node = aReader.Get(n);
    const bool leaf = zvIsLeafNode(node);
    const TzvNodeSearchResult r = leaf ? zvSearchLeaf(node, aLayout, mode, aSource, aRefNr)
                                       : zvSearchInternal(node, aLayout, mode, aSource, aRefNr);
    aSteps[depth] = {n, leaf ? zvIbhFirstSlot(node) : 0, zvIbhKeyCount(node), r.Slot};
    if (leaf) return depth;
    n = static_cast<TzvBlockNumber>(zvChildPointer(node, aLayout, r.Slot));
  }
}

// The average fill of the nodes, estimated from the header counts: aDepth the leaf level, aKeys and aPages the
// index's key and page counts, aRootChildren the root's key count plus one. Header counts are file input and need
// not match the tree: the iteration is bounded, a base that is not positive or a result that is not a finite
// number in (0, 1] gives 1 (full nodes), so the answer is always a usable factor.
inline double zvBstarAveFillFactor(int32_t aDepth, double aKeys, double aPages, double aRootChildren, int32_t aMaxLeaf,
                                   int32_t aMaxInternal) {
  const double maxLeaf = aMaxLeaf;
  const double m = aMaxInternal + 1.0;
  const double r = aRootChildren;
  double f = 1.0;
  if (aDepth <= 0) {
    f = aKeys / maxLeaf;
  } else if (aDepth == 1) {
    f = aKeys / ((aPages - 1.0) * maxLeaf);
  } else if (aDepth == 2) {
    f = aKeys / ((aPages - 1.0 - r) * maxLeaf);
  } else {
    double a = 0.5;
    double t = r + 1.0;
    bool settled = false;
    for (int32_t iteration = 0; iteration < 100 && r > 0.0; ++iteration) {
      const double g = a;
      t = r + 1.0;
      double s = r + 1.0;
      for (int32_t i = 0; i < aDepth - 2; ++i) {
        t = m * g * t;
        s += t;
      }
      const double base = (aPages - s) / r;
      if (!(base > 0.0)) break;
      a = std::pow(base, 1.0 / (aDepth - 1)) / m;
      if (std::fabs(g - a) < 0.0001) {
        settled = true;
        break;
      }
    }
    f = settled ? aKeys / (maxLeaf * t * a * m) : 1.0;
  }
  return std::isfinite(f) && f > 0.0 && f <= 1.0 ? f : 1.0;
}

// The estimated number of entries from the entry of descent aS to that of descent aE (both at leaf level aDepth;
// aS's entry not after aE's), clamped to 0 .. aKeys.
inline uint32_t zvBstarEstimate(const TzvBstarStep (&aS)[zvcMaxBstarDepth], const TzvBstarStep (&aE)[zvcMaxBstarDepth],
                                int32_t aDepth, uint32_t aKeys, uint32_t aPages, int32_t aMaxLeaf,
                                int32_t aMaxInternal) {
  if (aDepth < 0 || aDepth >= zvcMaxBstarDepth) return 0;
  const double f =
      zvBstarAveFillFactor(aDepth, aKeys, aPages, static_cast<double>(aS[0].Count) + 1.0, aMaxLeaf, aMaxInternal);
  double b = 2.0;
  double o = 0.0;
  double w = 1.0;
  for (int32_t d = aDepth; d >= 0; --d) {
    const TzvBstarStep& s = aS[d];
    const TzvBstarStep& e = aE[d];
    const double x = d < aDepth ? 1.0 : 0.0;
    if (s.Block != e.Block)
      b += w * (s.First + s.Count - s.Slot) + w * (e.Slot - e.First + x);
    else if (e.Slot > s.Slot)
      b += w * (e.Slot - s.Slot);
    o += w * (s.Slot - s.First + x) + w * (e.First + e.Count - e.Slot);
    w = d == aDepth ? aMaxLeaf * f : w * aMaxInternal * f;
  }
  const double estimate = std::trunc(b * (aKeys / (b + o)));
  if (!(estimate > 0.0)) return 0;
  return estimate >= aKeys ? aKeys : static_cast<uint32_t>(estimate);
}
