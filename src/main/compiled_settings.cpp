/*
 * Builds, once, the constant settings record the shell runs from: identity, two frameless windows,
 * icons, switches, scopes and the embedded assets. The icon pixels are pulled in at build time by
 * an assembler block that places each file between a start label and an end label in read-only
 * data, and each icon's length is the distance between its two labels. The version and the
 * development address are checked before the record is returned, and a bad one yields error text
 * instead.
 */
#include "main/compiled_settings.hpp"

#include <cctype>
#include <cstdint>
#include <regex>

#include "main/asset_table.hpp"
#include "settings/build_settings.hpp"

// The raw icon pixels, made from the icon files at build time.
__asm__(
    ".section .rodata\n.balign 16\n.global orvex_tray_icon_rgba\norvex_tray_icon_rgba:\n.incbin "
    "\"" ORVEX_TRAY_ICON_RGBA
    "\"\n.global orvex_tray_icon_rgba_end\norvex_tray_icon_rgba_end:\n"
    ".balign 16\n.global orvex_window_icon_rgba\norvex_window_icon_rgba:\n.incbin "
    "\"" ORVEX_WINDOW_ICON_RGBA
    "\"\n.global orvex_window_icon_rgba_end\norvex_window_icon_rgba_end:\n.previous\n");
extern "C" const std::uint8_t orvex_tray_icon_rgba[], orvex_tray_icon_rgba_end[];
extern "C" const std::uint8_t orvex_window_icon_rgba[], orvex_window_icon_rgba_end[];

namespace orvex::main {

std::optional<SemVer> parse_semver(std::string_view text) {
    static const std::regex re(
        R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
    std::match_results<std::string_view::const_iterator> m;
    // regex_match needs the whole text to fit, and groups 1 to 3 are the numbers, 4 the
    // pre-release and 5 the build. So "1.2.3-rc.1+b5" gives 1, 2, 3, "rc.1" and "b5", while
    // "01.2.3" fails on the leading zero.
    if (!std::regex_match(text.begin(), text.end(), m, re)) return std::nullopt;
    SemVer v;
    try {
        v.major = std::stoul(m[1].str());
        v.minor = std::stoul(m[2].str());
        v.patch = std::stoul(m[3].str());
    } catch (...) {
        return std::nullopt;
    }
    // An absent optional group gives an empty string.
    v.pre = m[4].str();
    v.build = m[5].str();
    return v;
}

bool is_url(std::string_view text) {
    static const std::regex re(R"(^https?://[A-Za-z0-9.\-\[\]:]+(:\d+)?(/.*)?$)");
    return std::regex_match(text.begin(), text.end(), re);
}

namespace {

shell::WindowSettings window(std::string label, std::string url, int w, int h, bool visible) {
    shell::WindowSettings s;
    s.label = std::move(label);
    s.url = std::move(url);
    s.title = "Orvex Launcher";
    s.width = w;
    s.height = h;
    s.visible = visible;
    s.focus = true;
    s.resizable = false;
    s.decorations = false;
    s.transparent = true;
    s.file_drop = true;
    return s;
}

Expected<shell::CompiledSettings> build() {
    shell::CompiledSettings s;
    s.product_name = "Orvex Launcher";
    s.version = "0.2.8";
    s.identifier = "orvex.launcher.production";
    s.window_class = "orvex-launcher";  // as the desktop entry and the command are named
    s.author = "you";
    s.description = "Desktop launcher of the Orvex simulation product";
    s.windows = {window("main", "/login", 400, 600, false),
                 window("splashscreen", "/splashscreen", 400, 400, true)};
    s.tray_icon = {{orvex_tray_icon_rgba,
                    static_cast<std::size_t>(orvex_tray_icon_rgba_end - orvex_tray_icon_rgba)},
                   512,
                   512};
    s.window_icon = {{orvex_window_icon_rgba, static_cast<std::size_t>(orvex_window_icon_rgba_end -
                                                                       orvex_window_icon_rgba)},
                     32,
                     32};
    s.cli_switches = {{"skipUpdate", "s"}};
    s.scopes.fs_scope = {"**"};
    s.scopes.asset_protocol_scope = {};
    s.scopes.shell_open = false;
    s.assets = main::asset_table();
    s.global_script_hash = std::string(main::global_script_hash());
    s.dev_url = settings::text("servers/dev_server");
    if (!parse_semver(s.version))
        return unexpected("invalid version \"" + s.version + "\" in the application settings");
    if (!is_url(s.dev_url))
        return unexpected("invalid development address \"" + s.dev_url +
                          "\" in the application settings");
    return s;
}

}  // namespace

Expected<const shell::CompiledSettings*> compiled_settings() {
    // The outcome, failure included, is cached, so build runs once and a bad constant returns the
    // same error on every call.
    static const Expected<shell::CompiledSettings> settings = build();
    if (!settings) return unexpected(settings.error());
    return &*settings;
}

}  // namespace orvex::main
