#!/usr/bin/env python3
"""Plants one violation of each dependency rule in a small tree laid out like
the repository and checks that scripts/check-layers reports exactly those,
and nothing for the same tree without them."""

import os
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, '..', 'check-layers')
check_layers = types.ModuleType('check_layers')
with open(SCRIPT, encoding='utf-8') as f:
    exec(compile(f.read(), SCRIPT, 'exec'), check_layers.__dict__)

LIBRARIES = {
    'CorvaneCore/Source/System': 'CorvaneSystem',
    'CorvaneCore/Source/Packages/Tessel': 'CorvaneTessel',
    'CorvaneCore/Source/Packages/Streaming': 'CorvaneStreaming',
    'Platform/Config': 'CorvanePlatformConfig',
    'Installer/Source/Engine': 'CorvaneInstallerEngine',
    'Installer/Source/Operations': 'CorvaneInstallerOperations',
    'Installer/Source/Patching': 'CorvaneInstallerPatching',
    'Installer/Source/UI': 'CorvaneInstallerUI',
    'Downloader/Source': 'CorvaneDownloader',
    'TestSupport': 'CorvaneTestSupport',
}

CLEAN = {
    'CorvaneCore/Include/Corvane/Sys/File.h': '#pragma once\n',
    'CorvaneCore/Source/System/File/File.cpp': '#include "Corvane/Sys/File.h"\n',
    'CorvaneCore/Source/Packages/Tessel/Include/Tessel/GrFile.h': '#pragma once\n',
    'CorvaneCore/Source/Packages/Tessel/GrFile.cpp': '#include "Tessel/GrFile.h"\nint GrFileOpen() { return Open(); }\n',
    'CorvaneCore/Source/Packages/Tessel/Archive/List.cpp': '#include "Tessel/GrFile.h"\n'
                                                          'const char* m = "GrFileOpen() failed";  // GrFileOpen()\n',
    'CorvaneCore/Source/Packages/Streaming/Include/Streaming/Control/StreamingControl.h': '#pragma once\n',
    'Platform/Config/Include/Platform/Config.h': '#pragma once\n#include "Corvane/Sys/File.h"\n',
    'Installer/Source/Engine/Include/Engine/UiSeam.h': '#pragma once\n#include "Tessel/GrFile.h"\n',
    'Installer/Source/Operations/Include/Operations/Repack.h': '#pragma once\n#include "Engine/UiSeam.h"\n',
    'Installer/Source/Operations/Repack.cpp': '#include "Operations/Repack.h"\n'
                                              '#include "QVBitTorrent/QVBitTorrent.h"\n',
    'Installer/Source/Patching/Include/Patching/Plan.h': '#pragma once\n#include "Operations/Repack.h"\n',
    'Installer/Source/UI/Include/UI/Window.h': '#pragma once\n#include "Engine/UiSeam.h"\n'
                                               '#include "Operations/Repack.h"\n',
    'Downloader/Source/Include/QVBitTorrent/QVBitTorrent.h': '#pragma once\n',
    'Downloader/Source/Include/Downloader/Session.h': '#pragma once\n',
    'TestSupport/Include/TestSupport/TempDir.h': '#pragma once\n',
    'Installer/Source/Engine/Tests/EngineTests.cpp': '#include "TestSupport/TempDir.h"\n',
}

PLANTED = {
    'Platform/Config/Config.cpp': ('#include "Tessel/GrFile.h"\n', 'platform must not include archive'),
    'Downloader/Source/Glue.cpp': ('#include "Operations/Repack.h"\n', 'downloader must not include operations'),
    'Installer/Source/Engine/Run.cpp': ('#include "UI/Window.h"\n', 'engine must not include ui'),
    'Installer/Source/Engine/Plan.cpp': ('#include "Operations/Repack.h"\n', 'engine must not include operations'),
    'Installer/Source/Operations/Fetch.cpp': ('#include "Downloader/Session.h"\n', 'only through its facade header'),
    'Installer/Source/UI/Dialog.cpp': ('#include "Patching/Plan.h"\n', 'ui must not include patching'),
    'CorvaneCore/Source/System/Log.cpp': ('#include "Streaming/Control/StreamingControl.h"\n',
                                          'core must not include streaming'),
    'Installer/Source/Engine/Start.cpp': ('#include "TestSupport/TempDir.h"\n', 'only tests'),
    'CorvaneCore/Source/Packages/Tessel/Write/Copy.cpp': ('bool f() { return GrFileOpen(); }\n',
                                                          'archive internals call internals'),
}


def write_tree(root, files):
    for folder, target in LIBRARIES.items():
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, 'CMakeLists.txt'), 'w') as f:
            f.write(f'corvane_add_library({target})\n')
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as clean:
        write_tree(clean, CLEAN)
        problems = check_layers.check(clean)
        if problems:
            failures.append('the clean tree is reported: ' + '; '.join(problems))
    with tempfile.TemporaryDirectory() as planted:
        files = dict(CLEAN)
        files.update({rel: text for rel, (text, _) in PLANTED.items()})
        write_tree(planted, files)
        problems = check_layers.check(planted)
        for rel, (_, expected) in PLANTED.items():
            if not any(p.startswith(rel + ':') and expected in p for p in problems):
                failures.append(f'not reported: {rel} ({expected})')
        if len(problems) != len(PLANTED):
            failures.append(f'{len(problems)} reports for {len(PLANTED)} planted violations: ' + '; '.join(problems))
    for f in failures:
        print(f)
    print('check-layers test:', 'FAILED' if failures else f'{len(PLANTED)} planted violations caught, clean tree passes')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
