#pragma once
namespace strovia::parsers {}
