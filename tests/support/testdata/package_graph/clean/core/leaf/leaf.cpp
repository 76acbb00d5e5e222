namespace strovia::leaf {}
