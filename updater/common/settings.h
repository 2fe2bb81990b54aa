// Driver settings: set at start-up and by the options, read-only afterwards.
#pragma once

struct UPDT_SETTINGS {
    char szHandoverDir[32];     // hand-over directory, "/volume1" by default
    char szPackageDir[256];     // package directory
    char szLanguage[8];         // UI language code, "enu" by default
    char szProgramPath[1024];   // argv[0], for the precheck
    char szRootMountPoint[32];  // -a
    bool networkInstall;        // running from the installer environment (no /initrd)
    bool groupUpdate;           // -g
    bool smallUpdate;           // -r
    bool decompress;            // -x: unpack hda1.tgz instead of moving it
    bool sCompletion;           // -s: report the finished upgrade with stage S
    bool emmcBoot;              // platform key support_emmc_boot
    bool keloBootLayout;        // KELOPlatformIsX86 at start-up
    bool reqPrecheck;           // -p
    bool reqPreHooks;           // -k pre
    bool reqPostHooks;          // -k post
    bool reqDiskCheck;          // -d
    bool reqRecoverCheck;       // -a
};

// The process's one settings record.
UPDT_SETTINGS &UPDTSettings();
