// Forced into every freestanding object: everything is hidden, so references
// between objects resolve PC-relative and the image needs no GOT.
#pragma GCC visibility push(hidden)
