// The version that the built TAMLIN.exe states: its version resource, fixed and
// as text, its manifest and the line of its About box name the same one, and the
// manifest names the processor of the program's own file header. Runs in the
// folder of the program and reads the program's file as a technician's Windows
// does.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/core/design_numbers.h"

namespace {

constexpr int AboutDialogResourceId = design::AboutDialog;
const char AboutPrefix[] = "TAMLIN, Version ";

struct VersionResource {
    bool read = false;
    DWORD file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0;
    std::string file_text, product_text;
};

std::string ProgramPath() {
    char path[MAX_PATH] = "";
    GetFullPathNameA("TAMLIN.exe", MAX_PATH, path, nullptr);
    return path;
}

std::string StringValue(std::vector<BYTE>& block, const char* name) {
    char* text = nullptr;
    UINT length = 0;
    const std::string key = std::string("\\StringFileInfo\\040904E4\\") + name;
    if (!VerQueryValueA(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) || length == 0) {
        return "(missing)";
    }
    return std::string(text);
}

VersionResource ReadVersionResource(const std::string& path) {
    VersionResource v;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return v;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return v;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length)) return v;
    v.file_ms = fixed->dwFileVersionMS;
    v.file_ls = fixed->dwFileVersionLS;
    v.product_ms = fixed->dwProductVersionMS;
    v.product_ls = fixed->dwProductVersionLS;
    v.file_text = StringValue(block, "FileVersion");
    v.product_text = StringValue(block, "ProductVersion");
    v.read = true;
    return v;
}

// The texts of a dialog template are zero-ended UTF-16 strings; the About line
// is the one that starts with the program's name and "Version".
std::string AboutLine(const std::string& path) {
    HMODULE program = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (program == nullptr) return "(program not loaded)";
    std::string found = "(no About line)";
    HRSRC dialog = FindResourceA(program, MAKEINTRESOURCEA(AboutDialogResourceId), MAKEINTRESOURCEA(5));  // RT_DIALOG
    if (dialog != nullptr) {
        const auto* units = static_cast<const WCHAR*>(LockResource(LoadResource(program, dialog)));
        const size_t count = SizeofResource(program, dialog) / sizeof(WCHAR);
        const size_t prefix = sizeof AboutPrefix - 1;
        for (size_t at = 0; at + prefix <= count; ++at) {
            size_t n = 0;
            while (n < prefix && units[at + n] == static_cast<WCHAR>(AboutPrefix[n])) ++n;
            if (n < prefix) continue;
            found.clear();
            for (size_t end = at; end < count && units[end] != 0; ++end) found += static_cast<char>(units[end]);
            break;
        }
    }
    FreeLibrary(program);
    return found;
}

// The manifest, as Windows reads it before the program starts.
std::string ManifestText(const std::string& path) {
    HMODULE program = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (program == nullptr) return "";
    std::string text;
    HRSRC manifest = FindResourceA(program, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));  // RT_MANIFEST
    if (manifest != nullptr) {
        text.assign(static_cast<const char*>(LockResource(LoadResource(program, manifest))),
                    SizeofResource(program, manifest));
    }
    FreeLibrary(program);
    return text;
}

// The value of attribute name in the manifest's assemblyIdentity element.
std::string IdentityAttribute(const std::string& manifest, const std::string& name) {
    const size_t element = manifest.find("<assemblyIdentity");
    if (element == std::string::npos) return "(no assemblyIdentity)";
    const size_t end = manifest.find('>', element);
    const size_t at = manifest.find(" " + name + "=\"", element);
    if (at == std::string::npos || at > end) return "(no " + name + ")";
    const size_t from = at + name.size() + 3;
    return manifest.substr(from, manifest.find('"', from) - from);
}

// The processor of the file header, which Windows starts the program for.
WORD HeaderMachine(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    IMAGE_DOS_HEADER dos = {};
    DWORD got = 0;
    WORD machine = 0;
    if (ReadFile(file, &dos, sizeof dos, &got, nullptr) && got == sizeof dos && dos.e_magic == IMAGE_DOS_SIGNATURE &&
        SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) {
        DWORD signature = 0;
        IMAGE_FILE_HEADER header = {};
        if (ReadFile(file, &signature, sizeof signature, &got, nullptr) && signature == IMAGE_NT_SIGNATURE &&
            ReadFile(file, &header, sizeof header, &got, nullptr) && got == sizeof header) {
            machine = header.Machine;
        }
    }
    CloseHandle(file);
    return machine;
}

// "1.2" -> {1, 2, 0, 0}; the words of the fixed version as the text names them.
std::vector<DWORD> Words(DWORD ms, DWORD ls) { return {HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls)}; }

std::vector<DWORD> WordsOfText(const std::string& text) {
    std::vector<DWORD> words(4, 0);
    unsigned parts[4] = {};
    const int count = std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    for (int n = 0; n < count; ++n) words[n] = parts[n];
    return words;
}

}  // namespace

TEST(ExeVersion, VersionResourceAndAboutBoxNameTheSameVersion) {
    const std::string path = ProgramPath();
    SCOPED_TRACE(path);
    const VersionResource v = ReadVersionResource(path);
    ASSERT_TRUE(v.read) << "TAMLIN.exe has no version resource";
    EXPECT_EQ(AboutLine(path), AboutPrefix + v.file_text);
    EXPECT_EQ(v.product_text, v.file_text);
    EXPECT_EQ(Words(v.file_ms, v.file_ls), WordsOfText(v.file_text));
    EXPECT_EQ(Words(v.product_ms, v.product_ls), WordsOfText(v.file_text));
}

TEST(ExeVersion, IsTheVersionOfThisRelease) {
    const VersionResource v = ReadVersionResource(ProgramPath());
    EXPECT_EQ(v.file_text, "1.2");
    EXPECT_EQ(Words(v.file_ms, v.file_ls), (std::vector<DWORD>{1, 2, 0, 0}));
}

// A manifest whose processor is not the program's own stops Windows from
// starting it; the version is the one of the version resource.
TEST(ExeVersion, ManifestNamesTheProcessorOfTheProgramAndItsVersion) {
    const std::string path = ProgramPath();
    const std::string manifest = ManifestText(path);
    ASSERT_FALSE(manifest.empty()) << "TAMLIN.exe has no manifest";
    const WORD machine = HeaderMachine(path);
    const char* architecture = machine == IMAGE_FILE_MACHINE_I386    ? "x86"
                               : machine == IMAGE_FILE_MACHINE_AMD64 ? "amd64"
                                                                     : "(a processor of no TAMLIN build)";
    SCOPED_TRACE("file header machine " + std::to_string(machine));
    EXPECT_EQ(IdentityAttribute(manifest, "processorArchitecture"), architecture);
    EXPECT_EQ(IdentityAttribute(manifest, "type"), "win32");
    const VersionResource v = ReadVersionResource(path);
    ASSERT_TRUE(v.read);
    const std::string version = IdentityAttribute(manifest, "version");
    EXPECT_EQ(WordsOfText(version), Words(v.file_ms, v.file_ls)) << version;
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << "a manifest's version has four parts";
}

// A program whose manifest declares no DPI awareness gets 96 DPI from Windows on
// any screen, and Windows scales its window as a picture: the logo and the
// 18-pixel rows keep their places. Wine scales no such program, so only the
// manifest can be judged here.
TEST(ExeVersion, ManifestDeclaresNoDpiAwareness) {
    const std::string manifest = ManifestText(ProgramPath());
    ASSERT_FALSE(manifest.empty()) << "TAMLIN.exe has no manifest";
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos) << manifest;  // dpiAware and dpiAwareness alike
}

// What else the manifest tells Windows before the program starts: that it runs
// with the rights of whoever starts it, and each Windows it was made for, so
// that Windows gives it that version's behaviour and not an older one's.
TEST(ExeVersion, ManifestAsksForNoElevationAndNamesEachWindowsItIsMadeFor) {
    const std::string manifest = ManifestText(ProgramPath());
    ASSERT_FALSE(manifest.empty()) << "TAMLIN.exe has no manifest";
    const struct {
        const char* what;
        const char* text;
    } entries[] = {
        {"no elevation", "level=\"asInvoker\""},
        {"Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},
        {"Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},
        {"Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},
        {"Windows 10 and 11", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"},
    };
    for (const auto& entry : entries) EXPECT_NE(manifest.find(entry.text), std::string::npos) << entry.what;
}
