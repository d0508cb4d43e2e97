// The global allocation operators route every allocation through the core
// allocator; until the allocator lands the run-time library's operators stay.
