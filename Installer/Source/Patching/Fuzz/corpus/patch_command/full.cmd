PatchIndex 2
SourceBaseBuildNumber 90
DestBaseBuildNumber 100
TargetVersion 1.0.0.100
FileVersionEqualTo "$(InstallPath)\Velmora II.exe" 1.0.0.90 255.255.255.255
SetLauncher "$(InstallPath)\Velmora II Launcher.exe" -silent
Language enUS
