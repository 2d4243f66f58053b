// Asio as the server and its test client build it: include this before any other Asio or Beast
// header, so that every file of a program sees the same Asio.
#pragma once

// ThreadSanitizer does not model the fences that Asio places around handler calls (g++ refuses
// them under -fsanitize=thread); the scheduler's locks already order handlers, so the
// sanitized build goes without the fences.
#if defined(__SANITIZE_THREAD__)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK
#endif
#include <boost/asio.hpp>
