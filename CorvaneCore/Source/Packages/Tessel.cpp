// Anchor of the archive library, so the library exists before its first source.
namespace System_Tessel {
int LibraryAnchor() { return 0; }
}  // namespace System_Tessel
