// The store of saved copies, in memory shared by all the run's processes: two
// open-addressed tables (chunks by their bytes, copies by their chunks' ids) and
// an arena that only grows, under one spin lock.
#include "copy_store.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace faults_test {

struct Store::Header {
    std::atomic_flag lock;
    uint64_t used;
    uint64_t chunk_count;
    ChunkSlot chunks[Slots];
    KeySlot keys[Slots];
};

namespace {

struct Lock {
    explicit Lock(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) sched_yield();
    }
    ~Lock() { flag_.clear(std::memory_order_release); }
    std::atomic_flag& flag_;
};

}  // namespace

bool Store::Open() {
    void* at = mmap(nullptr, sizeof(Header) + ArenaBytes, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return false;
    header_ = static_cast<Header*>(at);
    arena_ = reinterpret_cast<uint8_t*>(header_ + 1);
    return true;
}

void Store::Close() {
    if (header_ != nullptr) munmap(header_, sizeof(Header) + ArenaBytes);
    header_ = nullptr;
    arena_ = nullptr;
}

Store::Entry* Store::FindOrClaim(const std::vector<uint8_t>& copy, bool& claimed) {
    claimed = false;
    std::vector<uint64_t> ids;
    for (size_t at = 0; at < copy.size(); at += ChunkBytes) {
        const size_t size = std::min(ChunkBytes, copy.size() - at);
        const uint64_t id = Chunk(copy.data() + at, size);
        if (id == 0) return nullptr;
        ids.push_back(id);
    }
    const uint64_t hash = Hash(reinterpret_cast<const uint8_t*>(ids.data()), ids.size() * 8) | 1;
    Lock hold(header_->lock);
    for (size_t probe = 0; probe < Slots; ++probe) {
        KeySlot& slot = header_->keys[(hash + probe) & (Slots - 1)];
        if (slot.hash == 0) {
            Entry* entry = static_cast<Entry*>(Allocate(sizeof(Entry) + ids.size() * 8));
            if (entry == nullptr) return nullptr;
            new (&entry->state) std::atomic<uint32_t>(Pending);
            entry->chunks = uint32_t(ids.size());
            entry->payload_at = entry->payload_size = 0;
            std::memcpy(reinterpret_cast<uint8_t*>(entry + 1), ids.data(), ids.size() * 8);
            slot.entry_at = uint64_t(reinterpret_cast<uint8_t*>(entry) - arena_);
            slot.hash = hash;
            claimed = true;
            return entry;
        }
        if (slot.hash != hash) continue;
        Entry* entry = reinterpret_cast<Entry*>(arena_ + slot.entry_at);
        if (entry->chunks == ids.size() && std::memcmp(entry + 1, ids.data(), ids.size() * 8) == 0) return entry;
    }
    return nullptr;
}

void Store::Publish(Entry* entry, const void* payload, size_t size) {
    void* at = nullptr;
    {
        Lock hold(header_->lock);
        at = Allocate(size);
    }
    if (at != nullptr) {
        std::memcpy(at, payload, size);
        entry->payload_at = uint64_t(static_cast<uint8_t*>(at) - arena_);
        entry->payload_size = size;
    }
    entry->state.store(at != nullptr ? Complete : Free, std::memory_order_release);
}

bool Store::Await(Entry* entry) {
    for (int waited = 0; waited < 120000; ++waited) {
        const uint32_t state = entry->state.load(std::memory_order_acquire);
        if (state == Complete) return true;
        if (state == Free) return false;
        usleep(1000);
    }
    return false;
}

uint64_t Store::UsedBytes() const { return header_->used; }
uint64_t Store::Chunks() const { return header_->chunk_count; }

uint64_t Store::Hash(const uint8_t* bytes, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h;
}

void* Store::Allocate(size_t size) {
    const uint64_t at = (header_->used + 15) & ~uint64_t(15);
    if (at + size > ArenaBytes) return nullptr;
    header_->used = at + size;
    return arena_ + at;
}

uint64_t Store::Chunk(const uint8_t* bytes, size_t size) {
    const uint64_t hash = Hash(bytes, size) | 1;
    Lock hold(header_->lock);
    for (size_t probe = 0; probe < Slots; ++probe) {
        const size_t place = (hash + probe) & (Slots - 1);
        ChunkSlot& slot = header_->chunks[place];
        if (slot.hash == 0) {
            void* at = Allocate(size);
            if (at == nullptr) return 0;
            std::memcpy(at, bytes, size);
            slot.at = uint64_t(static_cast<uint8_t*>(at) - arena_);
            slot.size = size;
            slot.hash = hash;
            ++header_->chunk_count;
            return place + 1;
        }
        if (slot.hash == hash && slot.size == size && std::memcmp(arena_ + slot.at, bytes, size) == 0)
            return place + 1;
    }
    return 0;
}

}  // namespace faults_test
