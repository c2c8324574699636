// orvex-sign-updater KEY INPUT OUTPUT (or: sign --key KEY --in INPUT --out OUTPUT): writes INPUT
// with the appended signature made with the PEM Ed25519 private key KEY to OUTPUT (file mode taken
// from INPUT). The launcher starts an updater only when this signature verifies against its
// trusted public key.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "launcher_updater/signature.hpp"

namespace {

// Reads the whole file as raw bytes. Gives none when the file cannot be opened or the read breaks,
// and the caller then reports errno.
std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Prints the reason with the tool's prefix and gives exit code 1, which is kept apart from 2 for
// bad usage.
int fail(const std::string& what) {
    std::cerr << "orvex-sign-updater: " << what << "\n";
    return 1;
}

// Each field points into argv and stays null until its value is given.
struct Options {
    const char* key = nullptr;
    const char* input = nullptr;
    const char* output = nullptr;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    // The short form is the program name plus KEY, INPUT and OUTPUT.
    if (argc == 4) return Options{argv[1], argv[2], argv[3]};
    // The long form needs exactly "sign" plus three flag and value pairs, so argc is 8.
    if (argc != 8 || std::strcmp(argv[1], "sign") != 0) return std::nullopt;
    // Reads the pairs at indexes 2, 4 and 6. A repeated flag overwrites the earlier value.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--key")
            o.key = argv[i + 1];
        else if (flag == "--in")
            o.input = argv[i + 1];
        else if (flag == "--out")
            o.output = argv[i + 1];
        else
            return std::nullopt;
    }
    // After a repeat, one field stays null: "--key a --key b --in c" leaves `output` unset and is
    // refused.
    if (!o.key || !o.input || !o.output) return std::nullopt;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: orvex-sign-updater KEY INPUT OUTPUT\n"
                     "       orvex-sign-updater sign --key KEY --in INPUT --out OUTPUT\n"
                     "  KEY     PEM Ed25519 private key\n"
                     "  INPUT   the updater to sign\n"
                     "  OUTPUT  the signed updater (written anew)\n";
        return 2;
    }
    const char* key_path = options->key;
    const char* input_path = options->input;
    const std::filesystem::path output_path = options->output;

    auto key = read_file(key_path);
    if (!key)
        return fail(std::string("cannot read the key ") + key_path + ": " + std::strerror(errno));
    auto bytes = read_file(input_path);
    if (!bytes) return fail(std::string("cannot read ") + input_path + ": " + std::strerror(errno));
    // The input's mode is read here so the output can take its permission bits.
    struct stat st {};
    if (::stat(input_path, &st) != 0) return fail(std::string("cannot stat ") + input_path);

    // On success `bytes` now holds the payload, the marker and the signature.
    if (auto signed_ = orvex::launcher_updater::append_signature(*bytes, *key); !signed_)
        return fail(signed_.error());

    // Written beside the output and renamed, so a failed run leaves no half-signed file.
    std::filesystem::path temp = output_path;
    // For "out/updater" the temporary file is "out/updater.signing".
    temp += ".signing";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        // Closing before the check lets an error from the final flush count as a failed write.
        out.close();
        if (!out) {
            std::filesystem::remove(temp);
            return fail("cannot write " + temp.string());
        }
    }
    std::error_code ec;
    // Masking with 0777 keeps only the read, write and execute bits: 0100755 becomes 0755.
    std::filesystem::permissions(temp, static_cast<std::filesystem::perms>(st.st_mode & 0777), ec);
    // The rename runs only after the permissions were set, and it replaces any existing OUTPUT.
    if (!ec) std::filesystem::rename(temp, output_path, ec);
    if (ec) {
        std::filesystem::remove(temp);
        return fail("cannot write " + output_path.string() + ": " + ec.message());
    }
    return 0;
}
