// Anchor of the streaming library, so the library exists before its first source.
namespace Corvane::Streaming {
int LibraryAnchor() { return 0; }
}  // namespace Corvane::Streaming
