/*
 * Builds the sample addon and plugin data as plain values, without touching the disk or keeping
 * state, so equal calls give equal results. The catalogue, the approved packages and the installed
 * files are separate tables joined only by their names, paths and the shared text makers lua and
 * dll. Nothing checks them against each other: a version changed in one table must be changed by
 * hand in the others.
 */
#include "devserver/sample_addons.hpp"

#include <fmt/format.h>

namespace cvx::devserver {

namespace {

// The version becomes part of the bytes, so "fps" at 1.0.2 and at 1.0.3 give different files.
// Neither argument is escaped: a quote in one would end the Lua string early.
std::string lua(const std::string& name, const std::string& version) {
    return fmt::format("-- {0} {1}\naddon.name = '{0}'\naddon.version = '{1}'\n\nash.register_event('load', function()\n"
                       "    print('{0} loaded')\nend)\n",
                       name, version);
}

// Not a real DLL: the launcher never looks inside one.
std::string dll(const std::string& name) { return fmt::format("MZ sample plugin {}\n", name); }

}  // namespace

// The limit is counted in sleeps of 0.05 s, 20 to the second: 120 seconds give 2400 ticks. Both
// records are written to a .tmp name and then renamed, so a test that polls for them never reads
// half a file.
std::string loader_stand_in_script(int seconds) {
    return fmt::format(R"sh(#!/bin/sh
# Stand-in for Ashita's loader: records how it was started, then stays alive
# until {stop} appears in its working folder, the folder goes away, or for
# {seconds} seconds.
printf '%s\n%s\n' "$$" "$(pwd)" > {started}.tmp && mv {started}.tmp {started}
for a in "$@"; do printf '%s\0' "$a"; done > {args}.tmp && mv {args}.tmp {args}
i=0
while [ ! -e {stop} ] && [ -e "$PWD" ] && [ $i -lt {ticks} ]; do
    sleep 0.05
    i=$((i + 1))
done
)sh",
                       fmt::arg("stop", sample::kLoaderStopFile), fmt::arg("seconds", seconds),
                       fmt::arg("started", sample::kLoaderStartFile), fmt::arg("args", sample::kLoaderArgsFile),
                       fmt::arg("ticks", seconds * 20));
}

std::vector<CuratedAddon> sample_curated_addons() {
    return {
        {"distance", "addon", "Shows the distance to your current target.", "1.2.0", true},
        {"fps", "addon", "Shows the frame rate in a corner of the screen.", "1.0.3", true},
        {"timestamp", "addon", "Prefixes chat lines with the time.", "2.1.0", false},
        {"hardwaremouse", "plugin", "Uses the system mouse cursor in windowed mode.", "1.0.0", true},
        {"screenshot", "plugin", "Saves screenshots as PNG files.", "3.0.1", false},
    };
}

// The Lua versions repeat those of sample_curated_addons. A plugin's bytes hold only its name, so
// its version shows in the catalogue alone.
AddonRelease sample_addon_release() {
    AddonRelease r;
    r.packages = {
        {"distance", "addon", "", {{"Game/addons/distance/distance.lua", lua("distance", "1.2.0")}}},
        {"fps", "addon", "", {{"Game/addons/fps/fps.lua", lua("fps", "1.0.3")}}},
        {"timestamp",
         "addon",
         "",
         {{"Game/addons/timestamp/timestamp.lua", lua("timestamp", "2.1.0")},
          {"Game/addons/timestamp/settings.xml", "<settings><format>[%H:%M]</format></settings>\n"}}},
        {"hardwaremouse", "plugin", "", {{"Game/plugins/hardwaremouse.dll", dll("hardwaremouse")}}},
        {"screenshot", "plugin", "", {{"Game/plugins/screenshot.dll", dll("screenshot")}}},
    };
    return r;
}

// Every version gets the same files. Here distance and hardwaremouse equal the approved bytes, fps
// is 1.0.2 against 1.0.3, and timestamp and screenshot are absent.
std::map<std::string, std::string> sample_installation_extras(int version) {
    (void)version;
    return {
        {sample::kLoader, loader_stand_in_script()},
        {"Game/addons/distance/distance.lua", lua("distance", "1.2.0")},
        {"Game/addons/fps/fps.lua", lua("fps", "1.0.2")},
        {"Game/addons/libs/common.lua", "-- shared helpers of the addons\nreturn {}\n"},
        {"Game/addons/oldaddon/oldaddon.lua", lua("oldaddon", "0.1.0")},
        {"Game/plugins/hardwaremouse.dll", dll("hardwaremouse")},
        {"Game/plugins/thirdparty.dll", dll("thirdparty")},
        {"Game/plugins/legacy.dll", dll("legacy")},
    };
}

}  // namespace cvx::devserver
