Universal
ComponentPatch tools
ComponentVersionLessThan Tool.{Platform} 1.0.0.45
ProductVersionNotEqualTo Data\x.dll 0x1.010.3.4 0xFF.0.0.0
Repairlist C:\repair.txt
StandaloneBundle
