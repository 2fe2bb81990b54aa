// The states a medium may be in after a power cut, built from its block log instead of
// rerunning the program. At a cut point (a record index: the records before it have
// happened) everything written before the last flush is on the medium; of the writes
// since ("in flight") any may or may not have reached it. We try: all of them, none,
// each one dropped, each two dropped, and the last one torn (only some of its 512-byte
// sectors written). Only the last maxInFlight writes in flight are varied; earlier ones
// are kept in every state, which bounds the count at 2 + K + K(K-1)/2 + 3.
//
// States that leave the same bytes on the medium are judged once: each candidate's
// identity is a digest over the final content of every sector the varied writes touch,
// computed before any state is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/owners.h"
#include "sim/devices/block_log_format.h"

namespace sim {

struct CrashStateOptions {
    size_t maxInFlight = 8;  // K: how many writes in flight are varied, the last ones
};

struct CrashState {
    std::string name;                   // "flush 12 + 3 in flight, #2 dropped"
    std::vector<size_t> dropped;        // record indices of the writes left out
    size_t torn = SIZE_MAX;             // record index of the torn write, or none
    std::vector<uint32_t> tornSectors;  // the torn write's sectors that were written
    uint64_t identity = 0;
};

struct CrashStatePlan {
    size_t cut = 0;                             // records [0, cut) have happened
    size_t barrier = SIZE_MAX;                  // record index of the last flush before the cut
    size_t flushes = 0;                         // how many flushes came before the cut
    std::vector<size_t> inFlight;               // record indices of every write since that flush
    size_t varied = 0;                          // the last `varied` of them are varied
    size_t explored = 0;                        // candidates considered
    std::vector<CrashState> distinct;           // one per distinct result, in the order tried
    std::unique_ptr<kelo::TempFileGuard> base;  // every write but the varied ones applied
};

class CrashStates {
  public:
    // Reads the whole log's record index (not its bytes); null with *error.
    [[nodiscard]] static std::unique_ptr<CrashStates> Open(const std::string &beforeImage,
                                                           const std::string &log,
                                                           std::string *error);
    [[nodiscard]] size_t Records() const { return records_.size(); }
    [[nodiscard]] const BlockRecord &Record(size_t i) const { return records_[i]; }

    // Plans the states at `cut` (0 .. Records()): writes the common base image into the
    // private directory scratchDir and lists the distinct states.
    [[nodiscard]] bool Plan(size_t cut, const CrashStateOptions &options,
                            const std::string &scratchDir, CrashStatePlan *plan,
                            std::string *error) const;
    // Writes one planned state as a new sparse image at path.
    [[nodiscard]] bool Build(const CrashStatePlan &plan, const CrashState &state,
                             const std::string &path, std::string *error) const;
    // The before-image with every write before `cut` applied, as a new image at path.
    [[nodiscard]] bool Replay(size_t cut, const std::string &path, std::string *error) const;

  private:
    CrashStates(std::string before, std::unique_ptr<BlockLogReader> reader,
                std::vector<BlockRecord> records)
        : before_(std::move(before)), reader_(std::move(reader)), records_(std::move(records)) {}
    [[nodiscard]] bool CopyWithWrites(const std::string &from, size_t upTo, const std::string &path,
                                      std::string *error) const;
    [[nodiscard]] bool ApplyWrite(int out, const BlockRecord &record,
                                  const std::vector<uint32_t> *sectors, std::string *error) const;

    std::string before_;
    std::unique_ptr<BlockLogReader> reader_;
    std::vector<BlockRecord> records_;
};

}  // namespace sim
