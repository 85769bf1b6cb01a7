#pragma once

struct RequestRecord;

// Strips user-reference prefixes from a form-encoded body; other bodies and
// bodies holding a zero byte are left byte for byte. A spooled body is
// rewritten in its spool.
void rewriteFormBody(RequestRecord* request);
