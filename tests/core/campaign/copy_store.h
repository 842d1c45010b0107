// The store of saved copies: whole copies of a run's state, as bytes, in memory
// shared by every process of a run, each chunk of 4096 bytes kept once. A copy is
// found again only when it is identical byte for byte to one stored before; its
// owner then publishes a payload (what was played from it) for the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace faults_test {

class Store {
public:
    static constexpr size_t ChunkBytes = 4096;
    static constexpr size_t Slots = size_t(1) << 21;  // each table's; a power of two
    static constexpr size_t ArenaBytes = size_t(3) << 30;  // reserved, used as it fills

    enum : uint32_t { Free, Pending, Complete };

    bool Open();
    void Close();  // gives the memory back; every entry with it

    // A saved copy's entry: found (Complete, or Pending while its owner plays it)
    // or made Pending for the caller, who then owns it. Null when the store is full.
    struct Entry {
        std::atomic<uint32_t> state;
        uint32_t chunks;
        uint64_t payload_at, payload_size;
        uint64_t ids_at;  // chunks ids, then nothing
    };
    Entry* FindOrClaim(const std::vector<uint8_t>& copy, bool& claimed);

    // The owner's outcome for an entry it claimed.
    void Publish(Entry* entry, const void* payload, size_t size);

    // Waits while the entry's owner plays it; false when it gave up (or never will).
    bool Await(Entry* entry);
    const uint8_t* Payload(const Entry* entry) const { return arena_ + entry->payload_at; }

    uint64_t UsedBytes() const;
    uint64_t Chunks() const;

private:
    struct ChunkSlot {
        uint64_t hash;  // 0: free
        uint64_t at;
        uint64_t size;
    };
    struct KeySlot {
        uint64_t hash;  // 0: free
        uint64_t entry_at;
    };
    struct Header;

    static uint64_t Hash(const uint8_t* bytes, size_t size);
    void* Allocate(size_t size);
    // The id of a chunk (its slot's place plus one), storing it on first sight.
    uint64_t Chunk(const uint8_t* bytes, size_t size);

    Header* header_ = nullptr;
    uint8_t* arena_ = nullptr;
};

}  // namespace faults_test
