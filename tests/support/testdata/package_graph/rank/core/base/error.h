#pragma once
namespace strovia::base {}
