/*
 * Keeps the upgrade journal as three key=value lines (phase, backup, factory) and a process-wide
 * hold on it. JournalText and ParseJournal convert between the record and the text, and
 * ReadJournal checks the file's type, owner and write bits before parsing. HoldJournal must come
 * first: AdvanceJournal, UpdateJournal and ReleaseJournal do nothing and return 0 without a hold.
 * The held copy changes only after the file was replaced, so it matches the last text written.
 */
#include "updater/common/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "kelo/checksum.h"
#include "updater/common/settings.h"

namespace updt {
namespace {

// Upper bound handed to ReadAll; a journal this tool writes is three short lines plus a backup
// path of at most 1024 bytes, well below it.
constexpr size_t kJournalLimit = 4096;

struct PhaseName {
    UpgradePhase phase;
    const char *name;
};
// One table for both directions: JournalText looks the name up here and ParseJournal accepts only
// these names, so a phase left out here would be written as "phase=" and then refused on reading
// as an unknown phase.
constexpr PhaseName kPhases[] = {
    {UpgradePhase::BackupMade, "backup-made"},     {UpgradePhase::BootSwap, "boot-swap"},
    {UpgradePhase::BootInstalled, "boot-installed"}, {UpgradePhase::Factory, "factory"},
    {UpgradePhase::Handover, "handover"},          {UpgradePhase::RollingBack, "rolling-back"},
};

// Whether this run holds the journal, and the journal as given to HoldJournal or last written by
// this run.
struct Hold {
    bool held = false;
    UpgradeJournal journal;
};
Hold &TheHold() {
    static Hold hold;
    return hold;
}

// An absolute path of at most 1024 bytes without an empty, "." or ".." component.
bool IsPlainAbsolute(const std::string &path) {
    // A std::string may carry a NUL, at which the C path calls would cut it short.
    if (path.empty() || path[0] != '/' || path.size() > 1024 ||
        path.find('\0') != std::string::npos)
        return false;
    // "/volume1/bk" splits into "volume1" and "bk"; "/a//b" yields an empty part and is refused.
    std::istringstream parts(path.substr(1));
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    // getline yields no empty part after a trailing slash, so "/a/" passes the loop and is refused
    // here; "/" alone fails here as well.
    return path.back() != '/';
}

const char *JournalPath() {
    return kelo::SysPathGet(kelo::SysPath::UpgradeJournal);
}

int Write(const UpgradeJournal &j) {
    int err = kelo::ReplaceFileWithText(JournalText(j), JournalPath(), 0644);
    if (err != 0) KELO_ERR("fail to write the upgrade journal %s: %s", JournalPath(), std::strerror(err));
    return err;
}

}  // namespace

std::string JournalText(const UpgradeJournal &j) {
    const char *phase = "";
    // No break: the last match would win, though each phase appears once in the table.
    for (const PhaseName &p : kPhases) {
        if (p.phase == j.phase) phase = p.name;
    }
    // {Factory, "/volume1/bk", true} gives "phase=factory\nbackup=/volume1/bk\nfactory=yes\n"; the
    // final newline is what ParseJournal checks to tell a whole text from a cut one.
    return std::string("phase=") + phase + "\nbackup=" + j.backupDir +
           "\nfactory=" + (j.factoryCopy ? "yes" : "no") + "\n";
}

bool ParseJournal(const std::string &text, UpgradeJournal *out, std::string *why) {
    UpgradeJournal j;
    // Each key must come exactly once: a second occurrence falls through to the else branch as
    // repeated.
    bool phase = false, backup = false, factory = false;
    std::istringstream lines(text);
    std::string line;
    // getline strips the newlines, so the final one is checked on text after the loop.
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *why = "a line without '='";
            return false;
        }
        // Splits at the first '=', so a value may itself hold '='.
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "phase" && !phase) {
            for (const PhaseName &p : kPhases) {
                if (value == p.name) {
                    j.phase = p.phase;
                    phase = true;
                }
            }
            if (!phase) {
                *why = "an unknown phase";
                return false;
            }
        } else if (key == "backup" && !backup) {
            // Only a plain absolute path: it is where a rollback reads the old set from.
            if (!IsPlainAbsolute(value)) {
                *why = "not an absolute path of a backup";
                return false;
            }
            j.backupDir = value;
            backup = true;
        } else if (key == "factory" && !factory && (value == "yes" || value == "no")) {
            j.factoryCopy = value == "yes";
            factory = true;
        } else {
            *why = "an unknown or repeated key";
            return false;
        }
    }
    // A journal cut short lacks its last lines: it is no journal.
    if (!phase || !backup || !factory || text.empty() || text.back() != '\n') {
        *why = "incomplete";
        return false;
    }
    *out = j;
    return true;
}

bool ReadJournal(UpgradeJournal *out, std::string *why) {
    // Cleared first so that a missing journal returns false with an empty why.
    why->clear();
    // O_NOFOLLOW refuses a link in the journal's place, and O_NONBLOCK keeps a FIFO there from
    // blocking the open; the S_ISREG check then refuses it.
    kelo::UniqueFd fd(::open(JournalPath(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // Any errno but ENOENT, a link's ELOOP included, is reported through why.
        if (errno != ENOENT) *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    // The checks are made on the open descriptor, so the file checked is the file read: owned by
    // the effective user, with no group or other write bit.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
        *why = "not a file of root's own that only root may write";
        return false;
    }
    if (!kelo::ReadAll(fd.get(), &text, kJournalLimit)) {
        *why = "cannot be read";
        return false;
    }
    return ParseJournal(text, out, why);
}

void HoldJournal(const UpgradeJournal &j) {
    // Replaces any earlier hold whole.
    TheHold() = Hold{true, j};
}

bool JournalHeld() {
    return TheHold().held;
}

const UpgradeJournal &HeldJournal() {
    return TheHold().journal;
}

int AdvanceJournal(UpgradePhase phase) {
    Hold &h = TheHold();
    if (!h.held) return 0;
    // A copy of the held journal, so only the phase changes.
    UpgradeJournal j = h.journal;
    j.phase = phase;
    return UpdateJournal(j);
}

int UpdateJournal(const UpgradeJournal &j) {
    Hold &h = TheHold();
    if (!h.held) return 0;
    // The held copy changes only after the write succeeds, so after a failed write the hold still
    // names what is on disk.
    if (int err = Write(j); err != 0) return err;
    h.journal = j;
    return 0;
}

int ReleaseJournal() {
    Hold &h = TheHold();
    if (!h.held) return 0;
    // The hold ends before the removal, so even after a failed removal later Advance and Update
    // calls write nothing.
    h.held = false;
    int err = kelo::RemoveFileDurably(JournalPath());
    if (err != 0) KELO_ERR("fail to remove the upgrade journal %s: %s", JournalPath(), std::strerror(err));
    return err;
}

int RetireHandoverList() {
    // Not tied to the hold: it runs whether or not this run holds the journal.
    std::string list = std::string(UPDTSettings().szHandoverDir) + "/" + KELO_CHECKSUM_LIST_NAME;
    int err = kelo::RemoveFileDurably(list.c_str());
    if (err != 0) KELO_ERR("failed to remove the hand-over list %s [%s]", list.c_str(), std::strerror(err));
    return err;
}

}  // namespace updt
