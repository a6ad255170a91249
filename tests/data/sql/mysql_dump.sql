-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)
--
-- Host: localhost    Database: shop
-- ------------------------------------------------------

/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
/*!50503 SET NAMES utf8mb4 */;
/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;
/*!40103 SET TIME_ZONE='+00:00' */;

--
-- Table structure for table `order;items`
--

DROP TABLE IF EXISTS `order;items`;
CREATE TABLE `order;items` (
  `id` int NOT NULL AUTO_INCREMENT,
  `note` varchar(255) DEFAULT 'n/a; none',
  `path` varchar(255) DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

--
-- Dumping data for table `order;items`
--

LOCK TABLES `order;items` WRITE;
/*!40000 ALTER TABLE `order;items` DISABLE KEYS */;
INSERT INTO `order;items` VALUES (1,'It\'s fine; really','C:\\temp\\'),(2,'say \"hi\"; bye','\\\\server\\share;x'),(3,'tab\there',NULL);
/*!40000 ALTER TABLE `order;items` ENABLE KEYS */;
UNLOCK TABLES;

# the settings are put back below; a # line is a comment; it cuts nothing
/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;
SELECT 10--2 AS `diff`;

-- Dump completed on 2024-05-01 12:00:00
