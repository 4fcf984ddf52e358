// Windows-only parts of the walk: the floppy test and the WOW64 redirection guard.
#pragma once

namespace maya {

// Whether the drive letter 'A' + index belongs to a floppy device.
bool IsFloppyDrive(int index);

}  // namespace maya

// While it lives, the calling thread sees the file system without WOW64 redirection.
class CWow64FsRedirectionGuard {
public:
    CWow64FsRedirectionGuard();
    ~CWow64FsRedirectionGuard();
    CWow64FsRedirectionGuard(const CWow64FsRedirectionGuard&) = delete;
    CWow64FsRedirectionGuard& operator=(const CWow64FsRedirectionGuard&) = delete;

private:
    void* oldValue = nullptr;
    bool disabled = false;
};
