// Power cuts during the typical full upgrade: the appliance freezes the real updater at a
// change it makes to a partition or the data volume (or just after its completion record),
// keeps each medium (partitions and the ext4 data volumes) as the kernel had written it and
// starts again on the copies with only what a real unit's boot does: no check of the boot
// and factory partitions, e2fsck -p of the system partition as its root file system, a
// journal replay on each data volume as it is mounted. At
// every cut every file is whole, old or new, and a new boot file has its final mode; each
// partition's checksum list vouches for its files except while that partition's files
// are swapped; the recovery copy is the old one or the new one, complete; the hand-over
// list is absent or whole; and running the same upgrade again ends as a run that was
// never cut.
//
// The cut points are found on a first, uncut run of the same package (the changes it
// makes, in order, are the same in every run) by what they do, not by number, so they
// stay at the same place in the sequence when the order of the writes changes.
//
// Every case prints one line "POWERCUT<TAB>..." for bench/power_cut_campaign.sh.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "internal/base/owners.h"
#include "sim/rehearsal/cut_report.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;
using sim::FileMap;
using Writes = std::vector<sim::MediumWrite>;

constexpr const char *kBoot = "/dev/keloboot2";
constexpr const char *kFactory = "/dev/keloboot1";
constexpr const char *kSystem = "/dev/md0";
constexpr const char *kRecovery = ".kelo/patch/";
constexpr const char *kHandoverList = "/volume1/checksum.kelo";

// The typical full upgrade: companions of each kind, a new EFI loader for the factory
// partition, and a unit that has been upgraded before, so every partition starts with
// files and a list that vouches for them and the installed system has a recovery copy.
struct Rehearsal {
    UpgradeSetup u{64 * 1024};
    Rehearsal() {
        u.recipe.copies["packages"] = u.tmp / "spk";
        u.tmp.Write("spk/a.spk", "spk");
        u.recipe.texts["kelohdpack_img.txz"] = "hdpack";
        u.recipe.texts["KeloBootLoader.efi"] = "package loader\n";
        u.recipe.grubVersion = "4";
        u.Place();
        WithProbe(u.config);
        FileMap boot = OldBootFiles();
        boot.erase("vendor");
        u.config.boot.files.push_back({"checksum.kelo", ListOf(boot)});
        const FileMap loader = {{"KeloBootLoader.efi", "factory loader\n"}};
        u.config.factory.files = {{"EFI/boot/KeloBootLoader.efi", "factory loader\n"},
                                  {"EFI/boot/checksum.kelo", ListOf(loader)},
                                  {"GRUB_VER", "GRUB_VERSION=\"3\"\n"}};
        FileMap recovery = boot;
        recovery["VERSION"] = "buildnumber=\"7278\"\n";
        auto &system = u.config.disks[0].files;
        for (const auto &[name, content] : recovery) system.push_back({kRecovery + name, content});
        system.push_back({std::string(kRecovery) + "checksum.kelo", ListOf(recovery)});
    }
};

// What the unit holds: every partition's files and the hand-over files.
struct Unit {
    FileMap boot, factory, system, handover;
    std::map<std::string, mode_t> bootModes;
};

Unit Look(sim::Appliance &app) {
    Unit s;
    s.boot = app.PartitionFiles(kBoot, &s.bootModes);
    s.factory = app.PartitionFiles(kFactory);
    s.system = app.PartitionFiles(kSystem);
    for (const char *name :
         {"KeloUpgrade.tar", "KeloUpgrade.tar.gz", "checksum.kelo", "KeloUpgradePackages/a.spk",
          "KeloUpgradeKelohdpackImg.txz", "kelob@ckup/zImage", "kelob@ckup/rd.gz",
          "kelob@ckup/grub_cksum.kelo"}) {
        std::string path = std::string("/volume1/") + name;
        if (app.Exists(path)) s.handover[name] = ReadOr(app, path);
    }
    return s;
}

FileMap Under(const FileMap &files, const std::string &prefix) {
    FileMap out;
    for (const auto &[name, content] : files) {
        if (name.rfind(prefix, 0) == 0) out[name] = content;
    }
    return out;
}

// The hand-over list samples the archive at a random place: its cksum part (CRC, size,
// name) is what two runs share.
FileMap Comparable(FileMap handover) {
    auto list = handover.find("checksum.kelo");
    if (list != handover.end()) {
        std::string line = list->second.substr(0, list->second.find('\n'));
        for (int field = 0; field < 2; ++field) line = line.substr(0, line.rfind(' '));
        list->second = line;
    }
    return handover;
}

// Names whose content differs between two sets of files, or that only one has.
// A partition's files but those its check reconnected into lost+found: a file system a
// cut left in use may give up an orphaned inode there, which belongs to no set.
FileMap OutsideLostFound(FileMap files) {
    for (auto it = files.begin(); it != files.end();)
        it = it->first.rfind("lost+found/", 0) == 0 ? files.erase(it) : std::next(it);
    return files;
}

std::string Differences(const FileMap &got, const FileMap &want) {
    std::string out;
    for (const auto &[name, content] : got) {
        auto it = want.find(name);
        if (it == want.end())
            out += "+" + name + " ";
        else if (it->second != content)
            out += "~" + name + " ";
    }
    for (const auto &[name, content] : want) {
        if (got.count(name) == 0) out += "-" + name + " ";
    }
    return out;
}

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}
bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The index of the first change at or after from that matches, or -1.
int First(const Writes &w, const std::function<bool(const sim::MediumWrite &)> &match,
          int from = 0) {
    for (int i = from; i < static_cast<int>(w.size()); ++i) {
        if (match(w[static_cast<size_t>(i)])) return i;
    }
    return -1;
}
int Last(const Writes &w, const std::function<bool(const sim::MediumWrite &)> &match) {
    for (int i = static_cast<int>(w.size()) - 1; i >= 0; --i) {
        if (match(w[static_cast<size_t>(i)])) return i;
    }
    return -1;
}

bool IsRename(const sim::MediumWrite &w) {
    return w.call.rfind("rename", 0) == 0;
}
// The new name of a rename.
std::string Target(const sim::MediumWrite &w) {
    size_t arrow = w.path.find(" -> ");
    return arrow == std::string::npos ? w.path : w.path.substr(arrow + 4);
}
bool IsFlush(const sim::MediumWrite &w) {
    return w.call == "fsync" || w.call == "fdatasync" || w.call == "sync" || w.call == "syncfs";
}

// From the first rename of a staged file over a partition's name to the flush that makes
// the last such rename last: while files and list may disagree. A cut before change k
// (0-based) falls in it when start < k <= end.
struct Window {
    int start = -1;
    int end = -1;
    [[nodiscard]] bool Holds(int k) const { return start >= 0 && start < k && k <= end; }
};

Window Disagreement(const Writes &w, const std::string &medium = kBoot) {
    auto swap = [&](const sim::MediumWrite &x) { return x.medium == medium && IsRename(x); };
    Window s;
    s.start = First(w, swap);
    int last = Last(w, swap);
    if (last >= 0)
        s.end = First(
            w,
            [&](const sim::MediumWrite &x) {
                return (x.medium == medium || x.medium == "*") && IsFlush(x);
            },
            last);
    return s;
}

// The swap pass: the part of that window made only of renames, removals and flushes.
// Whatever is still written in the window (a file staged, a list made) is outside the
// pass: there files and list must agree.
Window SwapPass(const Writes &w, const std::string &medium = kBoot) {
    Window s = Disagreement(w, medium);
    if (s.start < 0) return s;
    int end = s.start;
    for (int i = s.start + 1; i <= s.end; ++i) {
        const sim::MediumWrite &x = w[static_cast<size_t>(i)];
        if (x.medium != medium && x.medium != "*") continue;
        if (!IsRename(x) && !IsFlush(x) && x.call.find("unlink") == std::string::npos) break;
        end = i;
    }
    s.end = end;
    return s;
}

// A cut point: the 0-based index of the change the power goes before, found in the
// changes of an uncut run; -1 when the run makes no such change.
struct Moment {
    const char *name;
    std::function<int(const Writes &)> before;
    bool flushed = false;  // the page cache reached the media before the cut
    // Set instead of before: the power goes just after this progress record ("R:0").
    const char *afterRecord = nullptr;
};

// The hand-over list's own name on the data volume, not the boot backup's.
bool IsHandoverList(const std::string &path) {
    return path.rfind("/volume1/", 0) == 0 && path.find('/', 9) == std::string::npos &&
           Has(path, "checksum.kelo");
}

// Just after the first flush of medium at or after from.
int AfterFlush(const Writes &w, const std::string &medium, int from) {
    if (from < 0) return -1;
    int f = First(
        w,
        [&](const sim::MediumWrite &x) {
            return (x.medium == medium || x.medium == "*") && IsFlush(x);
        },
        from);
    return f < 0 ? -1 : f + 1;
}

int FirstRecoveryWrite(const Writes &w) {
    auto copy = [](const sim::MediumWrite &x) {
        return x.medium == kSystem && Has(x.path, ".kelo") &&
               x.call.find("write") != std::string::npos;
    };
    std::vector<int> at;
    for (int i = First(w, copy); i >= 0; i = First(w, copy, i + 1)) at.push_back(i);
    return at.empty() ? -1 : at[at.size() / 2] + 1;
}

// Before the new copy's list is created (the old copy's removal comes earlier).
int BeforeRecoveryList(const Writes &w) {
    return First(w, [](const sim::MediumWrite &x) {
        return x.medium == kSystem && Has(x.path, ".kelo") && Has(x.path, "checksum.kelo") &&
               x.call.find("unlink") == std::string::npos;
    });
}

std::function<int(const Writes &)> AfterStaging(const std::string &file) {
    return [file](const Writes &w) {
        std::string temp = "." + file + ".kelo-new";
        int last = Last(w, [&](const sim::MediumWrite &x) {
            return x.medium == kBoot && EndsWith(x.path, temp) && !IsRename(x);
        });
        return last < 0 ? -1 : last + 1;
    };
}

int BeforeStaging(const Writes &w) {
    return First(w, [](const sim::MediumWrite &x) {
        return x.medium == kBoot && Has(x.path, ".zImage.kelo-new");
    });
}

const std::vector<Moment> &Moments() {
    static const std::vector<Moment> moments = {
        {"before the first boot file is staged", BeforeStaging},
        {"zImage staged", AfterStaging("zImage")},
        {"rd.gz staged", AfterStaging("rd.gz")},
        {"rd.gz staged, cache written", AfterStaging("rd.gz"), true},
        {"grub_cksum.kelo staged", AfterStaging("grub_cksum.kelo")},
        {"swap pass: first rename, cache written",
         [](const Writes &w) {
             int start = SwapPass(w).start;
             return start < 0 ? -1 : start + 1;
         },
         true},
        {"before the list is renamed",
         [](const Writes &w) {
             return First(w, [](const sim::MediumWrite &x) {
                 return x.medium == kBoot && IsRename(x) && EndsWith(Target(x), "/checksum.kelo");
             });
         }},
        {"list renamed and flushed",
         [](const Writes &w) {
             int e = Disagreement(w).end;
             return e < 0 ? -1 : e + 1;
         }},
        {"factory loader being written",
         [](const Writes &w) {
             int i = First(w, [](const sim::MediumWrite &x) {
                 return x.medium == kFactory && x.call.find("write") != std::string::npos;
             });
             return i < 0 ? -1 : i + 1;
         }},
        {"factory loader in place and flushed",
         [](const Writes &w) {
             // Renamed into place, or (no room for two copies) written in place.
             int r = First(w, [](const sim::MediumWrite &x) {
                 return x.medium == kFactory && IsRename(x) &&
                        EndsWith(Target(x), "/KeloBootLoader.efi");
             });
             if (r < 0)
                 r = Last(w, [](const sim::MediumWrite &x) {
                     return x.medium == kFactory && EndsWith(x.path, "/KeloBootLoader.efi");
                 });
             return AfterFlush(w, kFactory, r);
         }},
        {"recovery copy half made", FirstRecoveryWrite},
        {"recovery copy half made, cache written", FirstRecoveryWrite, true},
        {"before the recovery list", BeforeRecoveryList},
        {"before the recovery list, cache written", BeforeRecoveryList, true},
        {"hand-over list being written",
         [](const Writes &w) {
             int i = First(w, [](const sim::MediumWrite &x) {
                 // The list itself or a scratch file beside it.
                 return x.medium == "/volume1" && IsHandoverList(x.path);
             });
             return i < 0 ? -1 : i + 1;
         }},
        // The data volume is a real file system: what only the page cache held is lost.
        {"hand-over list in place",
         [](const Writes &w) {
             int r = First(w, [](const sim::MediumWrite &x) {
                 return x.medium == "/volume1" && IsRename(x) && IsHandoverList(Target(x));
             });
             return AfterFlush(w, "/volume1", r);
         }},
        {"just after R 0", nullptr, false, "R:0"},
    };
    return moments;
}

// "ok", or why the list does not vouch for its files; "-" when the unit had none before
// and has none now.
std::string ListState(const FileMap &files, const std::string &list) {
    std::string problem = sim::ListProblem(files, list);
    return problem.empty() ? "ok" : problem;
}

// The uncut run: what the unit holds afterwards, the changes it made, and where the
// moment falls: the index (0-based) of its change among them, or of the progress record
// it follows (-1, a failure, when there is none).
int RunUncut(const sim::ApplianceConfig &config, const Moment &m, Unit *reference,
             Writes *changes) {
    std::unique_ptr<sim::Appliance> fresh;
    MakeAppliance(config, &fresh);
    if (::testing::Test::IsSkipped()) return -1;
    sim::RunOptions o = UpdaterRun();
    o.watchWrites = true;
    sim::RunResult r = fresh->Run(o);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    *reference = Look(*fresh);
    *changes = r.cut.writes;
    if (r.exitStatus != 0) return -1;
    if (m.afterRecord != nullptr) {
        const std::vector<std::string> records = Fields(r);
        auto it = std::find(records.begin(), records.end(), m.afterRecord);
        EXPECT_NE(it, records.end()) << "the uncut run wrote no such record";
        return it == records.end() ? -1 : static_cast<int>(it - records.begin());
    }
    int at = m.before(*changes);
    EXPECT_GE(at, 0) << "the uncut run made no such change";
    return at;
}

// The typical run, with the power going at the moment RunUncut found.
sim::RunOptions CutAt(const Moment &m, int found) {
    sim::RunOptions o = UpdaterRun();
    if (m.afterRecord != nullptr)
        o.powerCut.atProgress = found + 1;
    else
        o.powerCut.atWrite = found + 1;
    o.powerCut.flushed = m.flushed;
    return o;
}

class PowerCutCampaign : public ::testing::TestWithParam<size_t> {};

std::string CaseName(const ::testing::TestParamInfo<size_t> &info) {
    std::string name = std::to_string(info.param + 1) + "_";
    for (char ch : std::string(Moments()[info.param].name)) name += std::isalnum(ch) ? ch : '_';
    return name;
}

TEST_P(PowerCutCampaign, EveryFileWholeListsAgreeAndTheRerunCompletes) {
    const Moment &m = Moments()[GetParam()];
    Rehearsal rehearsal;
    sim::ApplianceConfig &config = rehearsal.u.config;

    Unit reference;
    Writes changes;
    const int found = RunUncut(config, m, &reference, &changes);
    if (found < 0) return;
    const int at = m.afterRecord != nullptr ? -1 : found;
    const int record = m.afterRecord != nullptr ? found : -1;
    ASSERT_LT(at, static_cast<int>(changes.size()));
    const Window swap = SwapPass(changes);
    const bool inSwap = swap.Holds(at);
    const bool inFactorySwap = SwapPass(changes, kFactory).Holds(at);

    E2E_APPLIANCE(app, config);
    const Unit before = Look(*app);
    sim::RunResult r = app->Run(CutAt(m, found));
    ASSERT_TRUE(r.cut.happened) << Fixed(r);
    std::string cut;
    if (record < 0) {
        // The same change, in the same place of the sequence, as in the uncut run.
        const sim::MediumWrite &cutWrite = changes[static_cast<size_t>(at)];
        EXPECT_TRUE(Has(r.cut.moment, cutWrite.call + " ")) << r.cut.moment;
        EXPECT_EQ(r.cut.writes.size(), static_cast<size_t>(at));
        cut = std::to_string(at + 1) + " " + cutWrite.call + " " +
              cutWrite.path.substr(cutWrite.path.rfind('/') + 1) + " (" +
              cutWrite.medium.substr(cutWrite.medium.rfind('/') + 1) + ")";
    } else {
        cut = std::to_string(r.cut.writes.size() + 1) + " after record " + m.afterRecord;
    }
    EXPECT_EQ(r.termSignal, SIGKILL);

    int lostFound = 0;
    // The boot checks the system partition as its root file system, and nothing else.
    for (const auto &medium : r.cut.media) {
        if (medium.medium == kSystem) {
            EXPECT_EQ(medium.check, "e2fsck -p");
            EXPECT_LE(medium.fsckStatus, 1) << "the system partition needs more than e2fsck -p";
        } else {
            EXPECT_EQ(medium.fsckStatus, -1)
                << medium.medium << ": checked, though no boot checks it";
        }
    }
    const Unit now = Look(*app);

    // Every file whole, old or new, on every partition.
    sim::FileVerdicts boot = sim::ClassifyFiles(now.boot, before.boot, reference.boot);
    sim::FileVerdicts factory = sim::ClassifyFiles(now.factory, before.factory, reference.factory);
    sim::FileVerdicts system = sim::ClassifyFiles(now.system, before.system, reference.system);
    EXPECT_EQ(sim::JoinNames(boot.damaged), "-") << "boot files neither old nor new";
    EXPECT_EQ(sim::JoinNames(boot.missing), "-") << "boot files gone";
    EXPECT_EQ(sim::JoinNames(factory.missing), "-") << "factory files gone";
    EXPECT_EQ(sim::JoinNames(factory.damaged), "-") << "factory files neither old nor new";
    EXPECT_EQ(sim::JoinNames(system.damaged), "-") << "system files neither old nor new";
    lostFound = static_cast<int>(boot.lost.size() + factory.lost.size() + system.lost.size());
    // A new file's mode lasts from the moment its name does.
    std::string modes;
    for (const auto &name : boot.fresh) {
        if (now.bootModes.at(name) != reference.bootModes.at(name)) {
            std::ostringstream m;
            m << name << " " << std::oct << now.bootModes.at(name) << " ";
            modes += m.str();
        }
    }
    EXPECT_EQ(modes, "") << "new boot files with another mode than an uncut run gives them";

    // Each list vouches for its files, except on a partition during its swap pass.
    const std::string bootList = ListState(now.boot, "checksum.kelo");
    const std::string factoryList = ListState(now.factory, "EFI/boot/checksum.kelo");
    if (!inSwap) {
        EXPECT_EQ(bootList, "ok") << "boot partition list";
    }
    if (!inFactorySwap) {
        EXPECT_EQ(factoryList, "ok") << "factory partition list";
    }

    // The recovery copy: the old one or the new one, complete, with its list.
    const FileMap recovery = Under(now.system, kRecovery);
    const std::string recoveryState = recovery == Under(before.system, kRecovery)      ? "old"
                                      : recovery == Under(reference.system, kRecovery) ? "new"
                                                                                       : "mixed";
    EXPECT_NE(recoveryState, "mixed") << Differences(recovery, Under(reference.system, kRecovery));
    const std::string recoveryList =
        ListState(now.system, std::string(kRecovery) + "checksum.kelo");
    EXPECT_EQ(recoveryList, "ok") << "recovery copy list";

    // The hand-over list: none yet, or whole and true to the archive.
    std::string handoverList = "-";
    if (now.handover.count("checksum.kelo") != 0) {
        handoverList = ListState(now.handover, "checksum.kelo");
        EXPECT_EQ(handoverList, "ok") << "hand-over list";
    }

    // The unit starts again on those media and runs the same upgrade.
    sim::RunResult again = RunUpdater(*app);
    EXPECT_EQ(again.exitStatus, 0) << Joined(Fields(again)) << Fixed(again);
    // What the rerun's own check found in use before it mounted it.
    std::string checked;
    for (const auto &line : again.LogsWith("was not cleanly unmounted: checking it")) {
        const std::string device = line.text.substr(0, line.text.find(" was not cleanly"));
        checked += device.substr(device.rfind('/') + 1) + " ";
    }
    const Unit after = Look(*app);
    EXPECT_EQ(Differences(after.boot, reference.boot), "") << "boot partition after the rerun";
    EXPECT_EQ(Differences(after.factory, reference.factory), "") << "factory partition";
    EXPECT_EQ(Differences(Under(after.system, kRecovery), Under(reference.system, kRecovery)), "")
        << "recovery copy";
    EXPECT_EQ(Differences(Comparable(after.handover), Comparable(reference.handover)), "")
        << "hand-over files";
    const bool rerunOk = again.exitStatus == 0 && after.boot == reference.boot &&
                         after.factory == reference.factory &&
                         Under(after.system, kRecovery) == Under(reference.system, kRecovery) &&
                         Comparable(after.handover) == Comparable(reference.handover);

    std::ostringstream boots;
    boots << "old " << boot.old.size() << " new " << boot.fresh.size() << " bad "
          << boot.damaged.size() + boot.missing.size() << " tmp " << boot.leftover.size()
          << (modes.empty() ? "" : " mode " + modes);
    std::cout << "POWERCUT\t" << GetParam() + 1 << "\t" << m.name
              << (inSwap || inFactorySwap ? " [swap]" : "") << "\t" << cut << "\t" << boots.str()
              << "\t" << bootList << "\t" << factoryList << "\t" << recoveryState << ", "
              << recoveryList << "\t" << handoverList << "\t"
              << (checked.empty() ? "none" : checked) << " lost+found " << lostFound << "\t"
              << (rerunOk ? "yes" : "NO") << std::endl;
    if (GetParam() == 0) {
        auto span = [&](const Window &x) {
            if (x.start < 0 || x.end < 0) return std::string("none");
            std::ostringstream text;
            text << x.end - x.start + 1 << " changes, " << std::fixed << std::setprecision(1)
                 << changes[static_cast<size_t>(x.end)].atMs -
                        changes[static_cast<size_t>(x.start)].atMs
                 << " ms under the watch";
            return text.str();
        };
        std::cout << "POWERCUT-SWAP\tfiles and list may disagree: " << span(Disagreement(changes))
                  << "; swap pass of renames and flushes only: " << span(swap) << std::endl;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWrite, PowerCutCampaign,
                         ::testing::Range<size_t>(0, Moments().size()), CaseName);

}  // namespace

namespace {

const Moment &MomentNamed(const std::string &name) {
    for (const Moment &m : Moments()) {
        if (name == m.name) return m;
    }
    throw std::invalid_argument("no such moment: " + name);
}

// How the run after the cut fails: its package's file is replaced by a broken one, and
// the run ends with the error and progress record given.
struct BrokenRerun {
    const char *moment;
    const char *file;  // in the package directory
    int exit;
    const char *last;  // the last progress record
};

void PrintTo(const BrokenRerun &c, std::ostream *os) {
    *os << c.moment << ", then a broken " << c.file;
}

// The package's file with broken content: an archive that does not unpack, or a
// checksum list without the kernel's line, which fails the install of the boot files.
std::string Broken(const std::string &file, const std::string &good) {
    if (file == "hda1.tgz") return "not an xz stream\n";
    std::istringstream lines(good);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" zImage ") == std::string::npos) out += line + "\n";
    }
    return out;
}

// A cut, then a run of the package with a broken file, which fails (at the hand-over,
// rolled back; or at the install of the boot files, restored at once), then the good
// package once more. Whatever the cut left (some boot files new, or the whole new set
// with its list, or a new factory loader), the failed run puts back exactly the files
// the unit had before the first run: the backup that run made is the old set, and the
// second run keeps it rather than backing up what the partition holds by then.
class CutThenFailedRerun : public ::testing::TestWithParam<BrokenRerun> {};

TEST_P(CutThenFailedRerun, RestoresTheOldSetAndTheNextRunCompletes) {
    const BrokenRerun &c = GetParam();
    const Moment &m = MomentNamed(c.moment);
    Rehearsal rehearsal;
    const sim::ApplianceConfig &config = rehearsal.u.config;
    Unit reference;
    Writes changes;
    const int at = RunUncut(config, m, &reference, &changes);
    if (at < 0) return;

    E2E_APPLIANCE(app, config);
    const Unit before = Look(*app);
    sim::RunResult cut = app->Run(CutAt(m, at));
    ASSERT_TRUE(cut.cut.happened) << Fixed(cut);
    const Unit afterCut = Look(*app);
    ASSERT_NE(
        Differences(afterCut.boot, before.boot) + Differences(afterCut.factory, before.factory), "")
        << "the cut left the unit as it was: nothing to show";

    const std::string file = std::string(kPackageDir) + "/" + c.file;
    const std::string good = ReadOr(*app, file);
    app->WriteFile(file, Broken(c.file, good));
    sim::RunResult failed = RunUpdater(*app);
    EXPECT_EQ(failed.exitStatus, c.exit) << Fixed(failed);
    EXPECT_EQ(Fields(failed).back(), c.last);
    EXPECT_TRUE(failed.LogsWith("fail to rollback").empty()) << Fixed(failed);
    const Unit rolledBack = Look(*app);
    EXPECT_EQ(Differences(OutsideLostFound(rolledBack.boot), before.boot), "")
        << "boot partition after the rollback";
    EXPECT_EQ(ListState(rolledBack.boot, "checksum.kelo"), "ok");
    EXPECT_EQ(Differences(rolledBack.factory, before.factory), "") << "factory partition";
    EXPECT_EQ(ListState(rolledBack.factory, "EFI/boot/checksum.kelo"), "ok");
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
    // A rollback that restored every file removes the backup; the install's own restore
    // leaves it, still the old set, to the next run.
    EXPECT_EQ(app->Exists("/volume1/kelob@ckup"), c.exit != 26);

    app->WriteFile(file, good);
    sim::RunResult again = RunUpdater(*app);
    EXPECT_EQ(again.exitStatus, 0) << Fixed(again);
    const Unit after = Look(*app);
    EXPECT_EQ(Differences(after.boot, reference.boot), "") << "boot partition after the third run";
    EXPECT_EQ(Differences(after.factory, reference.factory), "") << "factory partition";
    EXPECT_EQ(Differences(Comparable(after.handover), Comparable(reference.handover)), "");
    EXPECT_FALSE(app->Exists("/volume1/kelob@ckup")) << "the upgrade completed";
}

INSTANTIATE_TEST_SUITE_P(
    AfterACut, CutThenFailedRerun,
    ::testing::Values(
        BrokenRerun{"swap pass: first rename, cache written", "hda1.tgz", 26, "C:-26"},
        BrokenRerun{"list renamed and flushed", "hda1.tgz", 26, "C:-26"},
        BrokenRerun{"factory loader in place and flushed", "hda1.tgz", 26, "C:-26"},
        BrokenRerun{"factory loader in place and flushed", "checksum.kelo", 16, "P:-16"}),
    [](const ::testing::TestParamInfo<BrokenRerun> &info) {
        std::string name = std::string(info.param.moment) + " then " + info.param.file;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace

namespace {

// Sequences of runs on one unit: its boot checks nothing, so a
// partition a cut left mid-swap is mounted by the next run as the cut left it (marked in
// use, its bitmaps behind its directories). Whatever comes, the run that fails puts the
// set from before the first run back, every file whole and its list verifying, and a
// last run of the good package completes.
enum class Step {
    CutInSwap,     // the power goes in the boot swap pass, just after zImage is in place,
                   // the cache written back: the partition holds a mix
    CutInSwapCacheLost,  // ... with only what the kernel had written: its bitmaps and
                         // inodes may lag behind its directories
    CutAfterList,  // ... just after the pass, the new set and its list in place
    NoFlash,       // a package without boot files (noflashupdate) completes
    BrokenArchive,      // hda1.tgz does not unpack: the hand-over fails, rollback (26)
    FailsVerification,  // a package whose kernel never verifies: five tries, rollback (21)
};

struct Sequence {
    const char *name;
    std::vector<Step> steps;  // the last one fails
    int exit;
    const char *last;
};

void PrintTo(const Sequence &c, std::ostream *os) {
    *os << c.name;
}

sim::RunOptions CutAtSyslog(const char *atSyslog, bool flushed) {
    sim::RunOptions o = UpdaterRun();
    o.powerCut.atSyslog = atSyslog;
    o.powerCut.flushed = flushed;
    return o;
}

// The package's list with a kernel line whose CRC no kernel has.
std::string WrongKernelSum(const std::string &good) {
    std::istringstream lines(good);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" zImage ") != std::string::npos) line = "1" + line.substr(line.find(' '));
        out += line + "\n";
    }
    return out;
}

class UncheckedCuts : public ::testing::TestWithParam<Sequence> {};

TEST_P(UncheckedCuts, TheFailingRunPutsTheOldSetBackAndTheNextRunCompletes) {
    const Sequence &c = GetParam();
    Rehearsal rehearsal;
    const sim::ApplianceConfig &config = rehearsal.u.config;
    Unit reference;
    {
        E2E_APPLIANCE(fresh, config);
        ASSERT_EQ(RunUpdater(*fresh).exitStatus, 0);
        reference = Look(*fresh);
    }

    E2E_APPLIANCE(app, config);
    const Unit before = Look(*app);
    const std::string archive = std::string(kPackageDir) + "/hda1.tgz";
    const std::string list = std::string(kPackageDir) + "/checksum.kelo";
    const std::string marker = std::string(kPackageDir) + "/noflashupdate";
    const std::string goodArchive = ReadOr(*app, archive);
    const std::string goodList = ReadOr(*app, list);
    bool cutBefore = false;
    sim::RunResult r;
    for (Step step : c.steps) {
        // Each run finds the package whole: a completed hand-over takes its archive.
        app->WriteFile(archive, goodArchive);
        app->WriteFile(list, goodList);
        switch (step) {
            case Step::CutInSwap:
            case Step::CutInSwapCacheLost:
            case Step::CutAfterList:
                r = app->Run(CutAtSyslog(
                    step == Step::CutAfterList ? "boot files swapped" : "zImage] process done",
                    step == Step::CutInSwap));
                ASSERT_TRUE(r.cut.happened) << Fixed(r);
                if (step == Step::CutInSwap) {
                    ASSERT_NE(Differences(Look(*app).boot, before.boot), "")
                        << "the cut left the old set: nothing to show";
                }
                break;
            case Step::NoFlash:
                app->WriteFile(marker, "");
                r = RunUpdater(*app);
                app->Remove(marker);
                EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
                break;
            case Step::BrokenArchive:
                app->WriteFile(archive, "not an xz stream\n");
                r = RunUpdater(*app);
                break;
            case Step::FailsVerification:
                app->WriteFile(list, WrongKernelSum(goodList));
                r = RunUpdater(*app);
                break;
        }
        // The first run on a partition a cut left in use checks it before writing it.
        if (cutBefore && step != Step::NoFlash) {
            EXPECT_TRUE(r.Logged("was not cleanly unmounted: checking it")) << Fixed(r);
        }
        cutBefore = step == Step::CutInSwap || step == Step::CutInSwapCacheLost ||
                    step == Step::CutAfterList;
    }
    EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
    EXPECT_EQ(Fields(r).back(), c.last);
    EXPECT_TRUE(r.LogsWith("fail to rollback").empty()) << Fixed(r);
    const Unit rolledBack = Look(*app);
    EXPECT_EQ(Differences(OutsideLostFound(rolledBack.boot), before.boot), "")
        << "boot partition after the rollback";
    EXPECT_EQ(ListState(rolledBack.boot, "checksum.kelo"), "ok");
    EXPECT_EQ(Differences(rolledBack.factory, before.factory), "") << "factory partition";
    EXPECT_FALSE(app->Exists(kHandoverList)) << "a hand-over list beside the old boot set";

    app->WriteFile(archive, goodArchive);
    app->WriteFile(list, goodList);
    sim::RunResult again = RunUpdater(*app);
    EXPECT_EQ(again.exitStatus, 0) << Fixed(again);
    const Unit after = Look(*app);
    EXPECT_EQ(Differences(OutsideLostFound(after.boot), reference.boot), "")
        << "boot partition after the last run";
    EXPECT_EQ(Differences(after.factory, reference.factory), "") << "factory partition";
    EXPECT_FALSE(app->Exists("/volume1/kelob@ckup")) << "the upgrade completed";
    EXPECT_FALSE(app->Exists("/volume1/kelo-upgrade.journal")) << "the upgrade completed";
}

INSTANTIATE_TEST_SUITE_P(
    NoRepair, UncheckedCuts,
    ::testing::Values(
        Sequence{"two_cuts_in_swap_then_broken_archive",
                 {Step::CutInSwap, Step::CutInSwapCacheLost, Step::BrokenArchive}, 26, "C:-26"},
        Sequence{"cut_in_swap_cut_after_list_then_broken_archive",
                 {Step::CutInSwap, Step::CutAfterList, Step::BrokenArchive}, 26, "C:-26"},
        Sequence{"cut_in_swap_then_another_release_that_never_verifies",
                 {Step::CutInSwap, Step::FailsVerification}, 21, "P:-21"},
        Sequence{"cut_in_swap_then_no_flash_package_then_broken_archive",
                 {Step::CutInSwap, Step::NoFlash, Step::BrokenArchive}, 26, "C:-26"}),
    [](const ::testing::TestParamInfo<Sequence> &info) { return std::string(info.param.name); });

// A boot partition marked in use that the unit's checker cannot repair is never written:
// the run ends before its first write, and the partition holds what it held.
TEST(UncheckedPartition, OneTheCheckerCannotRepairIsNotWritten) {
    Rehearsal rehearsal;
    sim::ApplianceConfig config = rehearsal.u.config;
    config.standins.push_back("/sbin/e2fsck");
    sim::StandinPlan fsck;
    fsck.program = "e2fsck";
    fsck.failAlways = true;
    fsck.failStatus = 4;
    config.plans.push_back(fsck);
    E2E_APPLIANCE(app, config);
    const Unit before = Look(*app);
    {
        // The superblock's state: neither valid nor clean, as a cut while mounted leaves it.
        kelo::UniqueFd dev(::open(app->LoopPath(kBoot).c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(dev.valid());
        const unsigned char inUse[2] = {0, 0};
        ASSERT_EQ(::pwrite(dev.get(), inUse, 2, 1024 + 58), 2);
        ASSERT_EQ(::fsync(dev.get()), 0);
    }
    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 21) << Fixed(r);
    EXPECT_TRUE(r.Logged("cannot repair: it is not written")) << Fixed(r);
    EXPECT_EQ(r.CallsOf("e2fsck").size(), 2u) << "-p, then -y";
    EXPECT_EQ(Differences(Look(*app).boot, before.boot), "");
    EXPECT_FALSE(app->Exists("/volume1/kelob@ckup"));
}

}  // namespace

namespace {

// A rollback after the hand-over list was written (a stop request right after C 100)
// takes the list back, for good, before it puts any boot file back: a cut at its first
// restore leaves no list that vouches for the new system beside the old boot files.
TEST(RollbackOrder, TheHandoverListGoesBeforeTheFirstBootFile) {
    Rehearsal rehearsal;
    const sim::ApplianceConfig &config = rehearsal.u.config;
    int handedOver = -1;
    {
        E2E_APPLIANCE(fresh, config);
        const std::vector<std::string> records = Fields(RunUpdater(*fresh));
        auto it = std::find(records.begin(), records.end(), "C:100");
        ASSERT_NE(it, records.end());
        handedOver = static_cast<int>(it - records.begin());
    }
    E2E_APPLIANCE(app, config);
    sim::RunOptions o = UpdaterRun();
    o.interrupt.signal = SIGTERM;
    o.interrupt.atProgressWrite = handedOver + 1;
    o.powerCut.atSyslog = "Restoring [zImage]";
    o.powerCut.flushed = true;
    sim::RunResult r = app->Run(o);
    ASSERT_TRUE(r.cut.happened) << Fixed(r);
    EXPECT_FALSE(app->Exists(kHandoverList)) << "the list beside a rollback under way";
}

}  // namespace
