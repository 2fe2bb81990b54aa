/*
 * Turns a block log and the image as it stood before the run into the states a medium might hold
 * after a power cut at a chosen record. Open loads every record header. Plan walks the headers up
 * to the cut to find the last barrier and the writes in flight since it, and writes a base image
 * holding all but the varied writes. It then scores each candidate with Identities, so that
 * candidates leaving identical sectors are kept once. Build copies that base and applies one
 * state's writes, and its plan's record indices point into this object's records_.
 */
#include "sim/devices/crash_states.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_set>

#include "internal/base/fd_io.h"
#include "internal/files/file_digest.h"
#include "internal/files/sparse_copy.h"
#include "sim/devices/sparse_copy.h"

namespace sim {
namespace {

constexpr uint64_t kSector = kBlockLogSector;

// Folds v into the running value h; Identities chains sector numbers and digests through it into
// one identity.
uint64_t Mix(uint64_t h, uint64_t v) {
    uint64_t x = h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t Digest(const void *data, size_t size) {
    kelo::DigestBuilder b;
    b.Add(data, size);
    return b.Result().digest;
}

// Rounds up to whole sectors: a 1000-byte write counts as 2, a 1024-byte one also as 2.
uint32_t SectorsOf(const BlockRecord &w) {
    return static_cast<uint32_t>((w.length + kSector - 1) / kSector);
}

// One state to try over the varied writes, by their position among them.
struct Candidate {
    std::string what;
    std::vector<size_t> dropped;
    bool torn = false;  // the last varied write, cut to `sectors`
    std::vector<uint32_t> sectors;
};

// Positions are 0-based among the varied writes, and firstOrdinal only shapes names. With
// firstOrdinal 4 and m 2 the list is all, none, #4 dropped, #5 dropped, then #4 and #5 dropped,
// which is the same state as none, so Plan keeps only the earlier one.
std::vector<Candidate> Candidates(size_t m, size_t firstOrdinal, uint32_t lastSectors) {
    auto number = [&](size_t k) { return "#" + std::to_string(firstOrdinal + k); };
    std::vector<Candidate> out;
    out.push_back({"all", {}, false, {}});
    if (m == 0) return out;
    Candidate none{"none", {}, false, {}};
    for (size_t k = 0; k < m; ++k) none.dropped.push_back(k);
    out.push_back(none);
    for (size_t k = 0; k < m; ++k) out.push_back({number(k) + " dropped", {k}, false, {}});
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = i + 1; j < m; ++j) {
            out.push_back({number(i) + " and " + number(j) + " dropped", {i, j}, false, {}});
        }
    }
    // A single sector is written whole or not at all.
    if (lastSectors < 2) return out;
    // For n 5, half is 2: first covers sectors 0-1, second 2-4, and even 0, 2 and 4.
    const uint32_t n = lastSectors, half = n / 2;
    const std::string of = " of " + std::to_string(n);
    Candidate first{"last torn: sectors 0-" + std::to_string(half - 1) + of, {}, true, {}};
    Candidate second{
        "last torn: sectors " + std::to_string(half) + "-" + std::to_string(n - 1) + of,
        {},
        true,
        {}};
    Candidate even{"last torn: even sectors" + of, {}, true, {}};
    for (uint32_t j = 0; j < n; ++j) {
        (j < half ? first : second).sectors.push_back(j);
        if (j % 2 == 0) even.sectors.push_back(j);
    }
    out.push_back(first);
    out.push_back(second);
    out.push_back(even);
    return out;
}

// What a candidate leaves in each sector the varied writes touch, as a digest: a
// sector wholly rewritten by its last write gets that write's bytes' digest, so writes
// that cover one another, or rewrite what was there, come out the same.
class Identities {
  public:
    // A write of 1024 bytes at 1000 touches sectors 1 through 3. Sorting and deduplicating gives
    // every candidate the same sectors in the same order.
    Identities(const BlockLogReader &log, int base, std::vector<BlockRecord> writes)
        : log_(log), base_(base), writes_(std::move(writes)) {
        for (const BlockRecord &w : writes_) {
            for (uint64_t s = w.offset / kSector; s <= (w.offset + w.length - 1) / kSector; ++s) {
                sectors_.push_back(s);
            }
        }
        std::sort(sectors_.begin(), sectors_.end());
        sectors_.erase(std::unique(sectors_.begin(), sectors_.end()), sectors_.end());
    }

    // Each sector starts from its base digest, and the applied writes are overlaid in log order.
    // Only the last varied write can be torn, matching Candidates.
    [[nodiscard]] bool Of(const Candidate &c, uint64_t *out, std::string *error) {
        std::vector<bool> applied(writes_.size(), true);
        for (size_t k : c.dropped) applied[k] = false;
        uint64_t id = 0;
        for (uint64_t s : sectors_) {
            uint64_t h;
            if (!BaseDigest(s, &h, error)) return false;
            for (size_t k = 0; k < writes_.size(); ++k) {
                if (!applied[k]) continue;
                bool torn = c.torn && k + 1 == writes_.size();
                if (!Overlay(k, s, torn ? &c.sectors : nullptr, &h, error)) return false;
            }
            id = Mix(Mix(id, s), h);
        }
        *out = id;
        return true;
    }

  private:
    // Folds what write k puts into sector s (only its `parts` when torn) into *h.
    bool Overlay(size_t k, uint64_t s, const std::vector<uint32_t> *parts, uint64_t *h,
                 std::string *error) {
        const BlockRecord &w = writes_[k];
        const uint64_t lo = s * kSector, hi = lo + kSector;
        auto visit = [&](uint64_t from, uint64_t to) -> bool {  // bytes [from, to) of the image
            from = std::max(from, lo);
            to = std::min(to, hi);
            if (from >= to) return true;
            // A whole-sector write sets *h outright instead of folding into it, forgetting earlier
            // content as the medium would.
            if (from == lo && to == hi) return FullDigest(k, s, h, error);
            // A part of a sector: named by where it came from, which never joins two
            // states that differ, though it may keep apart two that do not.
            *h = Mix(Mix(Mix(*h, k + 1), from), to);
            return true;
        };
        // Torn writes are visited one written sector at a time, each clipped to the write's end.
        // For a 1000-byte write, sector 1 covers bytes 512 to 1000 of it.
        if (parts == nullptr) return visit(w.offset, w.offset + w.length);
        for (uint32_t j : *parts) {
            uint64_t from = w.offset + uint64_t{j} * kSector;
            if (!visit(from, std::min(from + kSector, w.offset + w.length))) return false;
        }
        return true;
    }

    // The result is cached by (write, sector), since every candidate applying write k asks again.
    // It is only reached for a sector the write fully covers, so the read stays inside the write.
    bool FullDigest(size_t k, uint64_t s, uint64_t *h, std::string *error) {
        auto key = std::make_pair(k, s);
        auto it = full_.find(key);
        if (it == full_.end()) {
            unsigned char buf[kSector];
            const BlockRecord &w = writes_[k];
            if (!log_.ReadData(w, static_cast<uint32_t>(s * kSector - w.offset), buf, kSector,
                               error)) {
                return false;
            }
            it = full_.emplace(key, Digest(buf, sizeof buf)).first;
        }
        *h = it->second;
        return true;
    }

    // Cached per sector, since every candidate starts from the same base content.
    bool BaseDigest(uint64_t s, uint64_t *h, std::string *error) {
        auto it = base_digests_.find(s);
        if (it == base_digests_.end()) {
            unsigned char buf[kSector];
            size_t n = 0;
            if (!kelo::PreadUpTo(base_, buf, sizeof buf, static_cast<off_t>(s * kSector), &n)) {
                *error = std::string("cannot read the base image: ") + std::strerror(errno);
                return false;
            }
            // Beyond the end reads as zeros, as it would once a write extends the image.
            std::memset(buf + n, 0, sizeof buf - n);
            it = base_digests_.emplace(s, Digest(buf, sizeof buf)).first;
        }
        *h = it->second;
        return true;
    }

    // Borrowed: the reader must outlive this object.
    const BlockLogReader &log_;
    int base_;
    std::vector<BlockRecord> writes_;
    std::vector<uint64_t> sectors_;
    std::map<std::pair<size_t, uint64_t>, uint64_t> full_;
    std::map<uint64_t, uint64_t> base_digests_;
};

}  // namespace

// A damaged or cut-short log fails here as a whole, even though the records before the damage were
// valid. The reader is kept for copying write bytes later.
std::unique_ptr<CrashStates> CrashStates::Open(const std::string &beforeImage,
                                               const std::string &log, std::string *error) {
    std::unique_ptr<BlockLogReader> reader = BlockLogReader::Open(log, error);
    if (reader == nullptr) return nullptr;
    std::vector<BlockRecord> records;
    BlockRecord r;
    int got;
    while ((got = reader->Next(&r, error)) == 1) records.push_back(r);
    if (got < 0) return nullptr;
    return std::unique_ptr<CrashStates>(
        new CrashStates(beforeImage, std::move(reader), std::move(records)));
}

// Bytes go straight from the log to the image at the write's offset. With sectors, only those are
// copied and the last may be short: sector 1 of a 1000-byte write copies 488 bytes.
bool CrashStates::ApplyWrite(int out, const BlockRecord &w, const std::vector<uint32_t> *sectors,
                             std::string *error) const {
    auto copy = [&](uint64_t from, uint64_t length) {
        if (kelo::CopyBytes(reader_->Fd(), w.dataAt + from, out, w.offset + from, length)) return true;
        *error = "cannot apply " + DescribeBlockRecord(w) + ": " + std::strerror(errno);
        return false;
    };
    if (sectors == nullptr) return copy(0, w.length);
    for (uint32_t j : *sectors) {
        uint64_t from = uint64_t{j} * kSector;
        if (from >= w.length) continue;
        if (!copy(from, std::min<uint64_t>(kSector, w.length - from))) return false;
    }
    return true;
}

// Flushes and closes among the first upTo records are skipped. The guard is released only after
// every write is in.
bool CrashStates::CopyWithWrites(const std::string &from, size_t upTo, const std::string &path,
                                 std::string *error) const {
    if (!SparseCopy(from, path, error)) return false;
    kelo::TempFileGuard partial(path);
    kelo::UniqueFd out(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    for (size_t i = 0; i < upTo; ++i) {
        if (records_[i].IsWrite() && !ApplyWrite(out.get(), records_[i], nullptr, error)) {
            return false;
        }
    }
    partial.release();
    return true;
}

bool CrashStates::Replay(size_t cut, const std::string &path, std::string *error) const {
    if (cut > records_.size()) {
        *error = "the log has only " + std::to_string(records_.size()) + " records";
        return false;
    }
    return CopyWithWrites(before_, cut, path, error);
}

// Each barrier empties inFlight, so it ends holding the writes after the last barrier; a close is
// no barrier.
bool CrashStates::Plan(size_t cut, const CrashStateOptions &options, const std::string &scratchDir,
                       CrashStatePlan *plan, std::string *error) const {
    if (cut > records_.size()) {
        *error = "the log has only " + std::to_string(records_.size()) + " records";
        return false;
    }
    CrashStatePlan p;
    p.cut = cut;
    for (size_t i = 0; i < cut; ++i) {
        if (records_[i].IsBarrier()) {
            p.barrier = i;
            ++p.flushes;
            p.inFlight.clear();
        } else if (records_[i].IsWrite()) {
            p.inFlight.push_back(i);
        }
    }
    // With 5 writes in flight and maxInFlight 3, firstVaried is 2, so positions 2 to 4 are varied
    // and 0 to 1 go into the base.
    p.varied = std::min(options.maxInFlight, p.inFlight.size());
    const size_t firstVaried = p.inFlight.size() - p.varied;
    std::vector<BlockRecord> varied;
    for (size_t k = firstVaried; k < p.inFlight.size(); ++k)
        varied.push_back(records_[p.inFlight[k]]);

    const std::string basePath = scratchDir + "/crash-base-" + std::to_string(cut) + ".img";
    // The base gets every write before the first varied one, or every write before the cut when
    // nothing is varied.
    if (!CopyWithWrites(before_, p.varied > 0 ? p.inFlight[firstVaried] : cut, basePath, error)) {
        return false;
    }
    // From here the plan's guard owns the base file, and Build copies from it while the plan
    // lives.
    p.base = std::make_unique<kelo::TempFileGuard>(basePath);
    kelo::UniqueFd base(::open(basePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!base.valid()) {
        *error = "cannot open " + basePath + ": " + std::strerror(errno);
        return false;
    }

    std::string prefix = p.barrier == SIZE_MAX ? "start" : "flush " + std::to_string(p.flushes);
    prefix += " + " + std::to_string(p.inFlight.size()) + " in flight";
    if (p.varied < p.inFlight.size()) prefix += " (last " + std::to_string(p.varied) + " varied)";

    Identities identities(*reader_, base.get(), varied);
    std::unordered_set<uint64_t> seen;
    uint32_t lastSectors = varied.empty() ? 0 : SectorsOf(varied.back());
    // Ordinals in names are 1-based among all writes in flight.
    for (const Candidate &c : Candidates(p.varied, firstVaried + 1, lastSectors)) {
        ++p.explored;
        CrashState s;
        if (!identities.Of(c, &s.identity, error)) return false;
        // Duplicates still count in explored. The first in Candidates order wins, so "all" is
        // always kept.
        if (!seen.insert(s.identity).second) continue;
        s.name = prefix + ", " + c.what;
        for (size_t k : c.dropped) s.dropped.push_back(p.inFlight[firstVaried + k]);
        if (c.torn) {
            s.torn = p.inFlight.back();
            s.tornSectors = c.sectors;
        }
        p.distinct.push_back(std::move(s));
    }
    *plan = std::move(p);
    return true;
}

bool CrashStates::Build(const CrashStatePlan &plan, const CrashState &state,
                        const std::string &path, std::string *error) const {
    if (plan.base == nullptr) {
        *error = "the plan has no base image";
        return false;
    }
    if (!SparseCopy(plan.base->path(), path, error)) return false;
    kelo::TempFileGuard partial(path);
    kelo::UniqueFd out(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // This is the same range of writes that Plan left out of the base.
    for (size_t k = plan.inFlight.size() - plan.varied; k < plan.inFlight.size(); ++k) {
        size_t i = plan.inFlight[k];
        if (std::find(state.dropped.begin(), state.dropped.end(), i) != state.dropped.end())
            continue;
        const std::vector<uint32_t> *sectors = i == state.torn ? &state.tornSectors : nullptr;
        if (!ApplyWrite(out.get(), records_[i], sectors, error)) return false;
    }
    partial.release();
    return true;
}

}  // namespace sim
