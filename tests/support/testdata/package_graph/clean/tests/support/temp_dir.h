#pragma once
namespace strovia::testsupport {}
