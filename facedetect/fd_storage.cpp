// Memory storages (chains of equal blocks carved with 8-byte alignment), growable sequences
// in them, and the partition of a sequence into equivalence classes.
#include <stddef.h>
#include <stdint.h>

#include "lumi_face.h"

namespace {

// Storages hand out memory by moving forward through a chain of equal blocks, and single
// allocations are never freed on their own. A child storage borrows whole blocks from its parent
// and gives them back when it is cleared or destroyed. Sequences take runs of elements from a
// storage and link them in a ring, so the last run is first->prev; push and writer append there,
// and the reader walks the ring. The partition uses all of this: its forest lives in a temporary
// child storage, while the labels go to the caller's storage.
constexpr uint32_t kStorageSignature = 0x42890000u;
constexpr uint32_t kSeqSignature = 0x42990000u;
constexpr int32_t kDefaultBlockSize = 8064;
constexpr int32_t kMinSeqHeader = 56;
constexpr int32_t kBlockHeader = static_cast<int32_t>(sizeof(fpnfMemBlock));
// Header of a run of elements, rounded to the 8-byte alignment of the data behind it.
constexpr int32_t kSeqBlockHeader = static_cast<int32_t>((sizeof(fpnfSeqBlock) + 7) & ~static_cast<size_t>(7));

// Rounds toward the lower multiple of 8, so 13 gives 8. Applied to the free space, it rounds the
// space used up.
inline int32_t align_down8(int32_t v) { return v & ~7; }

uint8_t* block_end(const fpnfMemStorage* s) { return reinterpret_cast<uint8_t*>(s->top) + s->blockSize; }

// The allocation position is not stored but counted back from the block's end through freeSpace,
// so top must not be null here.
uint8_t* free_start(const fpnfMemStorage* s) { return block_end(s) - s->freeSpace; }

// Appends block b behind `after` in storage s (or makes it the only block).
void link_after(fpnfMemStorage* s, fpnfMemBlock* after, fpnfMemBlock* b) {
  if (!after) {
    b->prev = nullptr;
    b->next = nullptr;
    s->bottom = s->top = b;
    return;
  }
  b->prev = after;
  b->next = after->next;
  if (after->next) after->next->prev = b;
  after->next = b;
}

// Hands every block of storage s to its parent, behind the parent's current block.
void return_blocks_to_parent(fpnfMemStorage* s) {
  // The parent's top stays where it is, so its current allocations go on undisturbed and the
  // returned blocks wait behind it as spares for fpnf_nfGoNextMemBlock.
  fpnfMemStorage* p = s->parent;
  fpnfMemBlock* b = s->bottom;
  fpnfMemBlock* after = p->top;
  while (b) {
    fpnfMemBlock* next = b->next;
    // Only the first returned block can meet an empty parent. It becomes the parent's bottom and
    // top, so the free space must be set to that of an unused block.
    if (!p->top) {
      link_after(p, nullptr, b);
      p->freeSpace = p->blockSize - kBlockHeader;
    } else {
      link_after(p, after, b);
    }
    after = b;
    b = next;
  }
}

fpnfMemStorage* new_storage(int32_t block_size, MemHandle mem) {
  fpnfMemStorage* s = static_cast<fpnfMemStorage*>(fpnf_nfAlloc(sizeof(fpnfMemStorage), mem));
  if (!s) return nullptr;
  MMemSet(s, 0, sizeof(*s));
  s->signature = kStorageSignature;
  s->blockSize = block_size;
  return s;
}

}  // namespace

extern "C" {

LUMI_API fpnfMemStorage* fpnf_nfCreateMemStorage(int32_t blockSize, MemHandle mem) {
  if (blockSize <= 0) blockSize = kDefaultBlockSize;
  // Tested before rounding up, so that adding 7 cannot overflow.
  if (blockSize > 0x40000000) return nullptr;
  blockSize = (blockSize + 7) & ~7;
  if (blockSize <= kBlockHeader) return nullptr;
  return new_storage(blockSize, mem);
}

// The child takes over the parent's block size because blocks move between the two chains, and
// each storage finds a block's end from its own blockSize.
LUMI_API fpnfMemStorage* fpnf_nfCreateChildMemStorage(fpnfMemStorage* parent, MemHandle mem) {
  if (!parent) return nullptr;
  fpnfMemStorage* s = new_storage(parent->blockSize, mem);
  if (s) s->parent = parent;
  return s;
}

// Makes a fresh block the top one, trying in turn a spare already behind top, a block from the
// parent, and a new allocation. What was left free in the old top block is given up.
LUMI_API int32_t fpnf_nfGoNextMemBlock(fpnfMemStorage* s, MemHandle mem) {
  if (!s) return 0;
  // Spares exist after a clear, which rewinds top, or after a child has returned its blocks.
  if (s->top && s->top->next) {
    s->top = s->top->next;
  } else {
    fpnfMemBlock* b;
    if (!s->parent) {
      b = static_cast<fpnfMemBlock*>(fpnf_nfAlloc(s->blockSize, mem));
      if (!b) return 0;
    } else {
      // Borrow the parent's next block and take it out of the parent's chain.
      fpnfMemStorage* p = s->parent;
      // The recursive call moves the parent's top to the block about to be taken. Top and free
      // space are saved so that the parent afterwards continues at its old position.
      fpnfMemBlock* saved_top = p->top;
      const int32_t saved_free = p->freeSpace;
      if (!fpnf_nfGoNextMemBlock(p, mem)) return 0;
      b = p->top;
      if (b->prev) b->prev->next = b->next;
      if (b->next) b->next->prev = b->prev;
      if (p->bottom == b) p->bottom = b->next;
      p->top = saved_top;
      p->freeSpace = saved_top ? saved_free : 0;
      // A parent that was empty before the call is empty again once its only block has been taken
      // out.
      if (!p->bottom) p->top = nullptr;
    }
    link_after(s, s->top, b);
    s->top = b;
  }
  s->freeSpace = s->blockSize - kBlockHeader;
  return 1;
}

LUMI_API void* fpnf_nfMemStorageAlloc(fpnfMemStorage* s, int32_t size, MemHandle mem) {
  if (!s || size < 0) return nullptr;
  if (!s->top || s->freeSpace < size) {
    // A request that no empty block could hold is refused before moving on, so the failure leaves
    // the current block and its free space as they were.
    if (size > align_down8(s->blockSize - kBlockHeader)) return nullptr;
    if (!fpnf_nfGoNextMemBlock(s, mem)) return nullptr;
  }
  uint8_t* p = free_start(s);
  // Rounding the remainder down keeps the next address aligned: with 104 bytes free, a request of
  // 10 leaves 94, rounded to 88, and so uses 16.
  s->freeSpace = align_down8(s->freeSpace - size);
  return p;
}

// Gives up the blocks but keeps the storage record, which can be used again and then fetches new
// blocks. Everything carved from the storage, sequence headers included, is invalid afterwards.
LUMI_API void fpnf_nfDestroyMemStorage(fpnfMemStorage* s, MemHandle mem) {
  if (!s) return;
  if (s->parent) {
    return_blocks_to_parent(s);
  } else {
    fpnfMemBlock* b = s->bottom;
    while (b) {
      fpnfMemBlock* next = b->next;
      void* v = b;
      fpnf_nfFree(&v, mem);
      b = next;
    }
  }
  s->top = s->bottom = nullptr;
  s->freeSpace = 0;
}

LUMI_API void fpnf_nfReleaseMemStorage(fpnfMemStorage** storage, MemHandle mem) {
  if (!storage || !*storage) return;
  fpnf_nfDestroyMemStorage(*storage, mem);
  void* v = *storage;
  fpnf_nfFree(&v, mem);
  *storage = nullptr;
}

LUMI_API void fpnf_nfClearMemStorage(fpnfMemStorage* s, MemHandle mem) {
  if (!s) return;
  if (s->parent) {
    fpnf_nfDestroyMemStorage(s, mem);
  } else {
    // A root storage keeps its chain and only rewinds to the first block; later allocations
    // overwrite the old contents block by block.
    s->top = s->bottom;
    s->freeSpace = s->bottom ? s->blockSize - kBlockHeader : 0;
  }
}

LUMI_API fpnfSeq* fpnf_nfCreateSeq(uint32_t flags, int32_t headerSize, int32_t elemSize, fpnfMemStorage* storage,
                                   MemHandle mem) {
  if (!storage || headerSize < kMinSeqHeader || elemSize <= 0) return nullptr;
  const int32_t usable = align_down8(storage->blockSize - kBlockHeader - static_cast<int32_t>(sizeof(fpnfSeqBlock)));
  // A run aims at about 1024 bytes: 24-byte elements give 42 per run, or 1008 bytes. Elements
  // above 1024 bytes give 0 and are refused below.
  int32_t delta = 1024 / elemSize;
  if (static_cast<int64_t>(delta) * elemSize > usable) delta = usable / elemSize;
  if (delta < 1) return nullptr;
  // 64-bit hosts have a larger record than the 56 bytes callers ask for.
  const int32_t bytes = headerSize > static_cast<int32_t>(sizeof(fpnfSeq)) ? headerSize : sizeof(fpnfSeq);
  fpnfSeq* q = static_cast<fpnfSeq*>(fpnf_nfMemStorageAlloc(storage, bytes, mem));
  if (!q) return nullptr;
  // Only the base record is zeroed. A caller that asks for a longer header has to fill in the rest
  // itself.
  MMemSet(q, 0, sizeof(*q));
  q->flags = (flags & 0xFFFFu) | kSeqSignature;
  q->headerSize = headerSize;
  q->elemSize = elemSize;
  q->storage = storage;
  q->deltaElems = delta;
  return q;
}

// Makes room for at least one more element behind the last one. It tries a run kept by
// fpnf_nfClearSeq, then lengthens the last run in place, then carves a new run from the storage.
LUMI_API int32_t fpnf_nfGrowSeq(fpnfSeq* q, MemHandle mem) {
  if (!q || !q->storage) return 0;
  fpnfMemStorage* s = q->storage;
  const int32_t es = q->elemSize;
  fpnfSeqBlock* b = q->freeBlocks;
  if (b) {
    q->freeBlocks = b->next;
  } else {
    // Extend the last block in place when the storage's free area follows it directly.
    if (q->blockMax && s->top) {
      const uintptr_t fs = reinterpret_cast<uintptr_t>(free_start(s));
      const uintptr_t end = reinterpret_cast<uintptr_t>(q->blockMax);
      // A gap of up to 7 bytes is just the alignment padding behind the run, so the new elements
      // can start right at blockMax and stay contiguous with the old ones.
      if (fs >= end && fs - end < 8 && s->freeSpace >= es) {
        int32_t k = s->freeSpace / es;
        if (k > q->deltaElems) k = q->deltaElems;
        q->blockMax += static_cast<ptrdiff_t>(k) * es;
        // The storage's free space is recomputed from the new end of the run, since these bytes
        // were taken without fpnf_nfMemStorageAlloc.
        s->freeSpace = align_down8(static_cast<int32_t>(block_end(s) - q->blockMax));
        return 1;
      }
    }
    int32_t want = es * q->deltaElems + kSeqBlockHeader;
    const int32_t have = s->top ? s->freeSpace : 0;
    if (have < want) {
      // A shorter run is accepted in the current block if it holds more than about a third of the
      // usual count. With 42 elements of 24 bytes, the rest must exceed 14 * 24 bytes plus header
      // and padding; otherwise the next block is used.
      const int32_t small = q->deltaElems >= 6 ? q->deltaElems / 3 : 1;
      if (have > (small > 1 ? small : 1) * es + kSeqBlockHeader + 7) {
        want = ((have - kSeqBlockHeader) / es) * es + kSeqBlockHeader;
      } else {
        if (!fpnf_nfGoNextMemBlock(s, mem)) return 0;
        if (s->freeSpace < want) return 0;
      }
    }
    uint8_t* p = static_cast<uint8_t*>(fpnf_nfMemStorageAlloc(s, want, mem));
    if (!p) return 0;
    b = reinterpret_cast<fpnfSeqBlock*>(p);
    b->data = p + kSeqBlockHeader;
    b->count = want - kSeqBlockHeader;  // capacity in bytes until linked
  }
  // New and recycled runs both arrive with their capacity in bytes in count. It has to be read
  // before count is reset to mean elements.
  const int32_t capacity = b->count;
  if (!q->first) {
    q->first = b;
    b->prev = b->next = b;
    b->startIndex = 0;
  } else {
    fpnfSeqBlock* last = q->first->prev;
    b->prev = last;
    b->next = q->first;
    last->next = b;
    q->first->prev = b;
    // Relies on the last run's count being current, which is why a writer must be flushed before
    // the sequence grows.
    b->startIndex = last->startIndex + last->count;
  }
  b->count = 0;
  q->ptr = b->data;
  q->blockMax = b->data + capacity;
  return 1;
}

LUMI_API void* fpnf_nfSeqPush(fpnfSeq* q, const void* element, MemHandle mem) {
  if (!q) return nullptr;
  // A sequence without runs has both pointers null, so its first push also comes through here.
  if (q->ptr >= q->blockMax) {
    if (!fpnf_nfGrowSeq(q, mem)) return nullptr;
  }
  uint8_t* p = q->ptr;
  // With a null element the slot is only reserved; the caller fills it through the returned
  // pointer.
  if (element) MMemCpy(p, element, static_cast<size_t>(q->elemSize));
  q->ptr += q->elemSize;
  q->first->prev->count++;
  q->total++;
  return p;
}

LUMI_API void* fpnf_nfGetSeqElem(const fpnfSeq* q, int32_t index, fpnfSeqBlock** block) {
  if (!q) return nullptr;
  // Negative indices count from the end: with 5 elements, -1 becomes 4. Whatever is still outside
  // the range gives null, so the walk below ends before it wraps.
  if (index < 0) index += q->total;
  if (index < 0 || index >= q->total) return nullptr;
  fpnfSeqBlock* b = q->first;
  while (index >= b->count) {
    index -= b->count;
    b = b->next;
  }
  if (block) *block = b;
  return b->data + static_cast<ptrdiff_t>(index) * q->elemSize;
}

// Takes runs off the end one at a time and pushes each on the free list, so the first run ends up
// at its head and refilling follows the old order. The memory stays with the sequence.
LUMI_API void fpnf_nfClearSeq(fpnfSeq* q) {
  if (!q) return;
  while (q->first) {
    fpnfSeqBlock* last = q->first->prev;
    // Capacity: up to the sequence's block end for the last block, full otherwise.
    const int32_t capacity = static_cast<int32_t>(q->blockMax - last->data);
    if (last == q->first) {
      q->first = nullptr;
      q->ptr = q->blockMax = nullptr;
    } else {
      fpnfSeqBlock* prev = last->prev;
      prev->next = q->first;
      q->first->prev = prev;
      // The previous run becomes the last one, and its filled length now serves as its capacity in
      // the next round.
      q->blockMax = q->ptr = prev->data + static_cast<ptrdiff_t>(prev->count) * q->elemSize;
    }
    last->count = capacity;
    last->next = q->freeBlocks;
    q->freeBlocks = last;
  }
  q->total = 0;
}

// The writer works on its own copy of the write position. Elements stored through it do not show
// in the sequence's counts until fpnf_nfCreateSeqBlock or fpnf_nfEndWriteSeq folds them in.
LUMI_API void fpnf_nfStartAppendToSeq(fpnfSeq* q, fpnfSeqWriter* w) {
  if (!q || !w) return;
  MMemSet(w, 0, sizeof(*w));
  w->headerSize = sizeof(*w);
  w->seq = q;
  w->block = q->first ? q->first->prev : nullptr;
  w->ptr = q->ptr;
  w->blockMin = w->block ? w->block->data : nullptr;
  w->blockMax = q->blockMax;
}

// Folds what the writer wrote into the sequence's counts.
static void flush_writer(fpnfSeqWriter* w) {
  fpnfSeq* q = w->seq;
  if (q->first && w->ptr) {
    // The sequence's ptr still marks the last flush, so the distance to the writer's ptr is
    // exactly what is new. Moving it up below keeps a second flush from counting twice.
    const int32_t added = static_cast<int32_t>((w->ptr - q->ptr) / q->elemSize);
    q->first->prev->count += added;
    q->total += added;
    q->ptr = w->ptr;
  }
}

LUMI_API int32_t fpnf_nfCreateSeqBlock(fpnfSeqWriter* w, MemHandle mem) {
  if (!w || !w->seq) return 0;
  flush_writer(w);
  fpnfSeq* q = w->seq;
  if (!fpnf_nfGrowSeq(q, mem)) return 0;
  w->block = q->first->prev;
  w->ptr = q->ptr;
  w->blockMin = w->block->data;
  w->blockMax = q->blockMax;
  return 1;
}

LUMI_API void fpnf_nfEndWriteSeq(fpnfSeqWriter* w) {
  if (!w || !w->seq) return;
  flush_writer(w);
  w->block = nullptr;
  w->ptr = w->blockMin = w->blockMax = nullptr;
}

// For a null or empty sequence the reader's pointers stay null, so the caller must check the
// element count before reading.
LUMI_API void fpnf_nfStartReadSeq(const fpnfSeq* q, fpnfSeqReader* r) {
  if (!r) return;
  MMemSet(r, 0, sizeof(*r));
  r->headerSize = sizeof(*r);
  if (!q) return;
  r->seq = const_cast<fpnfSeq*>(q);
  r->block = q->first;
  if (r->block) {
    r->ptr = r->blockMin = r->block->data;
    // The end comes from the count of elements, not the capacity, so the unused tail of the last
    // run is not read.
    r->blockMax = r->block->data + static_cast<ptrdiff_t>(r->block->count) * q->elemSize;
    r->deltaIndex = r->block->startIndex;
    r->prevElem = static_cast<uint8_t*>(fpnf_nfGetSeqElem(q, -1, nullptr));
  }
}

}  // extern "C"

namespace {

// Node of a union-find forest. A null parent marks a root and a null element marks an entry left
// out of the partition. A root's rank guides the merging and later holds its complemented label.
struct PartNode {
  PartNode* parent;
  const uint8_t* element;
  int32_t rank;
};

// Next element of a reader over a non-empty sequence; wraps to the first block at the end.
inline void reader_next(fpnfSeqReader* r) {
  // The ring has no end mark, so loops must count elements; after the last one the reader stands
  // on the first again.
  r->ptr += r->seq->elemSize;
  if (r->ptr >= r->blockMax) {
    r->block = r->block->next;
    r->ptr = r->blockMin = r->block->data;
    r->blockMax = r->block->data + static_cast<ptrdiff_t>(r->block->count) * r->seq->elemSize;
    r->deltaIndex = r->block->startIndex;
  }
}

PartNode* find_root(PartNode* n) {
  while (n->parent) n = n->parent;
  return n;
}

// Points every node on the path from n directly at root, which shortens later searches. Root must
// be the root of n's tree.
void compress(PartNode* n, PartNode* root) {
  while (n != root) {
    PartNode* next = n->parent;
    if (!next) break;
    n->parent = root;
    n = next;
  }
}

}  // namespace

extern "C" {

// Elements joined by a chain of isEqual matches get the same label, even if the two ends do not
// match directly. Returns the number of classes; 0 comes back both for failure and for an empty
// input, but the latter still sets labels to an empty sequence.
LUMI_API int32_t fpnf_nfPartitionSeq(MemHandle mem, const fpnfSeq* seq, fpnfMemStorage* storage, fpnfSeq** labels,
                                     fpnfCmpFunc isEqual, void* userdata, int32_t isSet) {
  if (!labels || !seq || !isEqual) return 0;
  if (!storage) storage = seq->storage;
  if (!storage) return 0;
  *labels = nullptr;
  fpnfMemStorage* temp = fpnf_nfCreateChildMemStorage(storage, mem);
  if (!temp) return 0;
  int32_t classes = 0;
  fpnfSeq* nodes = fpnf_nfCreateSeq(0, kMinSeqHeader, sizeof(PartNode), temp, mem);
  fpnfSeq* result = nullptr;
  bool ok = nodes != nullptr;
  if (ok) {
    fpnfSeqWriter w;
    fpnf_nfStartAppendToSeq(nodes, &w);
    fpnfSeqReader r;
    fpnf_nfStartReadSeq(seq, &r);
    for (int32_t i = 0; ok && i < seq->total; ++i) {
      PartNode n{nullptr, r.ptr, 0};
      // In a set, an element starts with an int32 that is negative for an unused slot. Such slots
      // keep their place but get label -1.
      if (isSet && *reinterpret_cast<const int32_t*>(r.ptr) < 0) n.element = nullptr;
      if (w.ptr >= w.blockMax && !fpnf_nfCreateSeqBlock(&w, mem)) {
        ok = false;
        break;
      }
      MMemCpy(w.ptr, &n, sizeof(n));
      w.ptr += sizeof(PartNode);
      reader_next(&r);
    }
    fpnf_nfEndWriteSeq(&w);
  }
  if (ok && nodes->total > 0) {
    fpnfSeqReader ri, rj;
    fpnf_nfStartReadSeq(nodes, &ri);
    for (int32_t i = 0; i < nodes->total; ++i, reader_next(&ri)) {
      PartNode* ni = reinterpret_cast<PartNode*>(ri.ptr);
      if (!ni->element) continue;
      PartNode* root = find_root(ni);
      fpnf_nfStartReadSeq(nodes, &rj);
      // Each pair is tested in both orders, so a match in either direction joins the two. The cost
      // grows with the square of the element count.
      for (int32_t j = 0; j < nodes->total; ++j, reader_next(&rj)) {
        PartNode* nj = reinterpret_cast<PartNode*>(rj.ptr);
        if (nj == ni || !nj->element) continue;
        if (!isEqual(ni->element, nj->element, userdata)) continue;
        PartNode* root2 = find_root(nj);
        if (root2 != root) {
          if (root->rank > root2->rank) {
            root2->parent = root;
          } else {
            // The tree of lower rank goes under the other, and only a tie raises the rank, which
            // keeps the trees shallow. Here root moves to root2 so that it remains the root of ni
            // for the rest of the inner loop.
            if (root->rank == root2->rank) root2->rank++;
            root->parent = root2;
            root = root2;
          }
        }
        compress(nj, root);
        compress(ni, root);
      }
    }
  }
  if (ok) {
    result = fpnf_nfCreateSeq(0, kMinSeqHeader, sizeof(int32_t), storage, mem);
    ok = result != nullptr;
  }
  if (ok && nodes->total > 0) {
    fpnfSeqReader ri;
    fpnf_nfStartReadSeq(nodes, &ri);
    for (int32_t i = 0; i < nodes->total; ++i, reader_next(&ri)) {
      PartNode* n = reinterpret_cast<PartNode*>(ri.ptr);
      int32_t label = -1;
      if (n->element) {
        PartNode* root = find_root(n);
        // Labels are stored complemented, so a negative rank means already numbered: the first
        // root gets ~0 = -1 and label 0, the next -2 and label 1. If of A, B, C only A and C
        // match, the labels are 0, 1, 0 and the result is 2.
        if (root->rank >= 0) root->rank = ~classes++;
        label = ~root->rank;
      }
      if (!fpnf_nfSeqPush(result, &label, mem)) {
        ok = false;
        break;
      }
    }
  }
  // Done before the failure return, so the temporary blocks go back to the storage either way.
  fpnf_nfReleaseMemStorage(&temp, mem);
  if (!ok) return 0;
  *labels = result;
  return classes;
}

}  // extern "C"
